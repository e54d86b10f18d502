// The WebRTC library's factory and threads (private to the adapter: includes library headers).
#pragma once

#ifdef NDEBUG
#error "The WebRTC archive is built with its debug checks on: compile the adapter without NDEBUG"
#endif

#include <memory>

#include "api/peer_connection_interface.h"
#include "modules/audio_device/include/fake_audio_device.h"
#include "api/scoped_refptr.h"
#include "network/peer/candidate_address.hpp"
#include "network/peer/metered_sctp.hpp"
#include "network/peer/peer_connection.hpp"
#include "rtc_base/thread.h"

namespace vantrel_host::network::detail {

class LibraryLogRouter;

class WebrtcFactory final : public PeerConnectionFactory {
 public:
  static Result<std::shared_ptr<WebrtcFactory>> create(Options options);
  ~WebrtcFactory() override;

  const Options& options() const override { return options_; }
  std::shared_ptr<VideoFeed> create_video_feed(std::uint64_t window_id) override;
  std::shared_ptr<AudioFeed> create_audio_feed() override;
  webrtc::PeerConnectionFactoryInterface& library() { return *factory_; }
  // Every observer callback of the library runs here; calls into a connection or a channel
  // from any other thread are blocking hops to it.
  rtc::Thread& signaling_thread() { return *signaling_thread_; }
  // Where the transports live; reading a transport's internals must happen here.
  rtc::Thread& network_thread() { return *network_thread_; }
  // The packet counters of every data channel association.
  SctpMeterRegistry& sctp_meters() { return *sctp_meters_; }
  bool is_library_thread() const;
  // Name lookups of remote candidates in flight, for all connections together.
  const std::shared_ptr<LookupBudget>& candidate_lookups() const { return candidate_lookups_; }

  explicit WebrtcFactory(Options options);

 private:
  Options options_;
  // Never records or plays: the media engine's audio device (not reference counted; it outlives
  // the library's factory, which is dropped first).
  std::unique_ptr<webrtc::FakeAudioDeviceModule> audio_device_;
  std::unique_ptr<LibraryLogRouter> log_router_;
  std::shared_ptr<SctpMeterRegistry> sctp_meters_ = std::make_shared<SctpMeterRegistry>();
  std::unique_ptr<rtc::Thread> network_thread_;
  std::unique_ptr<rtc::Thread> worker_thread_;
  std::unique_ptr<rtc::Thread> signaling_thread_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::shared_ptr<LookupBudget> candidate_lookups_ = std::make_shared<LookupBudget>(kLookupsInTotal);
};

}  // namespace vantrel_host::network::detail
