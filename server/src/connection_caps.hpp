// Caps on open TCP connections, in total and per client address, so that descriptors stay
// available for the clients that register and join. IPv6 addresses count by their /64 prefix
// (one subscriber's allocation); an IPv4-mapped IPv6 address counts as the IPv4 address.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace vantrel_signaling {

class ConnectionCaps {
 public:
  enum class Refusal { ServerFull, AddressFull };

  // Held for as long as the connection is open.
  class Ticket {
   public:
    Ticket(ConnectionCaps* caps, std::string key) : caps_(caps), key_(std::move(key)) {}
    Ticket(Ticket&& other) noexcept : caps_(std::exchange(other.caps_, nullptr)), key_(std::move(other.key_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (caps_ != nullptr) caps_->release(key_);
    }
    // The address as it is counted (and as logs and password throttling name it).
    const std::string& address() const { return key_; }

   private:
    ConnectionCaps* caps_;
    std::string key_;
  };

  ConnectionCaps(std::size_t max_total, std::size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}

  // A ticket, or why the connection is refused (`refusal` is set).
  std::optional<Ticket> admit(const boost::asio::ip::address& address, Refusal& refusal);
  std::size_t open() const;

  static std::string address_key(const boost::asio::ip::address& address);

 private:
  void release(const std::string& key);

  std::size_t max_total_;
  std::size_t max_per_address_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace vantrel_signaling
