/*
 * Admits or refuses each new TCP connection against a server-wide cap and a per-address cap, all
 * under one mutex. admit builds the address key, counts it, and returns a Ticket whose destructor
 * calls release, so both counts drop when the last holder of the ticket is destroyed.
 */
#include "connection_caps.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantrel_signaling {

std::string ConnectionCaps::address_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  // An IPv4-mapped address such as ::ffff:a.b.c.d counts under a.b.c.d, so a client reaching the
  // server over either stack shares one count.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Zeroing the last eight bytes keeps the /64 prefix: 2001:db8:1:2:3:4:5:6 becomes
  // "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return fmt::format("{}/64", boost::asio::ip::address_v6(bytes).to_string());
}

std::optional<ConnectionCaps::Ticket> ConnectionCaps::admit(const boost::asio::ip::address& address,
                                                             Refusal& refusal) {
  std::string key = address_key(address);
  std::lock_guard lock(mutex_);
  // The total is checked first, so a full server reports ServerFull even for an address that is
  // also at its cap.
  if (total_ >= max_total_) {
    refusal = Refusal::ServerFull;
    return std::nullopt;
  }
  std::size_t& count = per_address_[key];
  if (count >= max_per_address_) {
    refusal = Refusal::AddressFull;
    return std::nullopt;
  }
  ++count;
  ++total_;
  return Ticket(this, std::move(key));
}

std::size_t ConnectionCaps::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void ConnectionCaps::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  --total_;
  // Entries are erased at zero, so the map holds only addresses that still have open connections.
  if (auto it = per_address_.find(key); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace vantrel_signaling
