/*
 * Builds the library's SCTP transport with a metering packet observer on every association. Each
 * transport gets its own LinkCounters, fed by an SctpPacketMeter on each sent and received packet.
 * MeteredSctpTransportFactory creates the counters and hands them to a MeteringSocketFactory,
 * which wraps whatever observer the library asked for in a MeteringObserver. The factory then
 * records the transport pointer in the SctpMeterRegistry. The registry keeps only weak references:
 * the counters live as long as the observer sharing them, so a lookup after the association is
 * gone yields nothing.
 */
#include "network/peer/metered_sctp.hpp"

#include <utility>

#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "net/dcsctp/public/packet_observer.h"
#include "system_wrappers/include/clock.h"

namespace vantrel_host::network::detail {
namespace {

// Views the library's bytes as a std::span without copying; the view is valid only during the
// observer call.
std::span<const std::uint8_t> as_span(rtc::ArrayView<const uint8_t> data) { return {data.data(), data.size()}; }

// Watches the association's packets; passes them on to the observer the library asked for, if
// any (it adds one for verbose logging).
class MeteringObserver final : public dcsctp::PacketObserver {
 public:
  // counters_ must stay declared before meter_: members are initialised in declaration order, and
  // meter_ is built from *counters_.
  MeteringObserver(std::shared_ptr<LinkCounters> counters, std::unique_ptr<dcsctp::PacketObserver> next)
      : counters_(std::move(counters)), meter_(*counters_), next_(std::move(next)) {}

  void OnSentPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) override {
    // The meter is timed with the steady clock, not the library's TimeMs; the chained observer
    // still gets the library's own time.
    meter_.on_sent_packet(as_span(payload), std::chrono::steady_clock::now());
    if (next_) next_->OnSentPacket(now, payload);
  }
  void OnReceivedPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) override {
    meter_.on_received_packet(as_span(payload), std::chrono::steady_clock::now());
    if (next_) next_->OnReceivedPacket(now, payload);
  }

 private:
  // This strong reference is what keeps the registry's weak entry alive for as long as the socket
  // owns this observer.
  std::shared_ptr<LinkCounters> counters_;
  SctpPacketMeter meter_;
  std::unique_ptr<dcsctp::PacketObserver> next_;
};

class MeteringSocketFactory final : public dcsctp::DcSctpSocketFactory {
 public:
  explicit MeteringSocketFactory(std::shared_ptr<LinkCounters> counters) : counters_(std::move(counters)) {}

  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(
      absl::string_view log_prefix, dcsctp::DcSctpSocketCallbacks& callbacks,
      std::unique_ptr<dcsctp::PacketObserver> packet_observer, const dcsctp::DcSctpOptions& options) override {
    // The library's requested observer, possibly null, becomes the next link, so metering is
    // installed whether or not verbose logging is on.
    auto observer = std::make_unique<MeteringObserver>(counters_, std::move(packet_observer));
    // The base factory builds the ordinary library socket; only its observer differs.
    return dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(observer), options);
  }

 private:
  std::shared_ptr<LinkCounters> counters_;
};

class MeteredSctpTransportFactory final : public webrtc::SctpTransportFactoryInterface {
 public:
  MeteredSctpTransportFactory(rtc::Thread* network_thread, std::shared_ptr<SctpMeterRegistry> registry)
      : network_thread_(network_thread), registry_(std::move(registry)) {}

  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      rtc::PacketTransportInternal* transport) override {
    // One fresh set of counters per transport: the observer holds them strongly, the registry only
    // weakly.
    auto counters = std::make_shared<LinkCounters>();
    auto sctp = std::make_unique<webrtc::DcSctpTransport>(network_thread_, transport,
                                                          webrtc::Clock::GetRealTimeClock(),
                                                          std::make_unique<MeteringSocketFactory>(counters));
    // Registered under the raw pointer before ownership passes to the caller; a later transport at
    // the same address overwrites the entry.
    registry_->add(sctp.get(), counters);
    return sctp;
  }

 private:
  rtc::Thread* network_thread_;
  std::shared_ptr<SctpMeterRegistry> registry_;
};

}  // namespace

void SctpMeterRegistry::add(const cricket::SctpTransportInternal* transport,
                            std::weak_ptr<LinkCounters> counters) {
  std::lock_guard lock(mutex_);
  // Every add prunes entries whose counters have expired, so the map does not grow with closed
  // associations.
  std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
  entries_[transport] = std::move(counters);
}

std::shared_ptr<LinkCounters> SctpMeterRegistry::find(const cricket::SctpTransportInternal* transport) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(transport);
  // lock() returns null once the observer holding the counters is destroyed, so a known but dead
  // transport gives nullptr just like an unknown one.
  return it == entries_.end() ? nullptr : it->second.lock();
}

std::unique_ptr<webrtc::SctpTransportFactoryInterface> make_metered_sctp_factory(
    rtc::Thread* network_thread, std::shared_ptr<SctpMeterRegistry> registry) {
  return std::make_unique<MeteredSctpTransportFactory>(network_thread, std::move(registry));
}

}  // namespace vantrel_host::network::detail
