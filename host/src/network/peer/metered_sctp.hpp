// The data channels' transport (SCTP over DTLS) built with a packet meter on every association,
// so that a connection can tell how much of what it sent its client has acknowledged. The
// library takes the transport factory as a dependency of its peer connection factory; the
// registry lets a connection find its own association's counters once its data channel is open.
// Private to the adapter: includes library headers.
#pragma once

#ifdef NDEBUG
#error "The WebRTC archive is built with its debug checks on: compile the adapter without NDEBUG"
#endif

#include <map>
#include <memory>
#include <mutex>

#include "api/transport/sctp_transport_factory_interface.h"
#include "network/peer/sctp_meter.hpp"
#include "rtc_base/thread.h"

namespace cricket {
class SctpTransportInternal;
}

namespace vantrel_host::network::detail {

// The counters of every live association, by its transport. Thread-safe.
class SctpMeterRegistry {
 public:
  void add(const cricket::SctpTransportInternal* transport, std::weak_ptr<LinkCounters> counters);
  // Nothing when the transport is unknown or gone.
  std::shared_ptr<LinkCounters> find(const cricket::SctpTransportInternal* transport);

 private:
  std::mutex mutex_;
  std::map<const cricket::SctpTransportInternal*, std::weak_ptr<LinkCounters>> entries_;
};

// Creates the library's own SCTP transport, with a meter on its packets registered in `registry`.
std::unique_ptr<webrtc::SctpTransportFactoryInterface> make_metered_sctp_factory(
    rtc::Thread* network_thread, std::shared_ptr<SctpMeterRegistry> registry);

}  // namespace vantrel_host::network::detail
