#include "network/peer/webrtc_factory.hpp"

#include <cstdlib>
#include <source_location>
#include <string>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/call/call_factory_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "media/engine/webrtc_media_engine.h"
#include "network/peer/webrtc_field_trials.hpp"
#include "network/peer/webrtc_media_sources.hpp"
#include "network/peer/webrtc_screen_encoder.hpp"
#include "network/peer/peer_events.hpp"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "vantrel/core/log.hpp"

namespace vantrel_host::network {

namespace detail {

namespace {
const vantrel::log::Logger kLibraryLog{"webrtc"};
}

// Writes the library's warnings and errors to our log (target "webrtc"); everything below
// warning stays unformatted inside the library.
class LibraryLogRouter final : public rtc::LogSink {
 public:
  LibraryLogRouter() { rtc::LogMessage::AddLogToStream(this, rtc::LS_WARNING); }
  ~LibraryLogRouter() override { rtc::LogMessage::RemoveLogToStream(this); }

  using rtc::LogSink::OnLogMessage;

  void OnLogMessage(const rtc::LogLineRef& line) override {
    write(line.severity(), line.message());
  }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override {
    write(severity, message);
  }
  void OnLogMessage(const std::string& message) override { write(rtc::LS_WARNING, message); }

 private:
  static void write(rtc::LoggingSeverity severity, absl::string_view library_text) {
    std::string_view text(library_text.data(), library_text.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto level = severity >= rtc::LS_ERROR ? vantrel::log::Level::Error : vantrel::log::Level::Warn;
    // The debug build counts its own blocking thread hops and reports them as warnings on every
    // close ("Blocking Close: total=6 (actual=6, could=0)"): a diagnostic, not a problem.
    if (text.starts_with("Blocking ") && text.find("(actual=") != std::string_view::npos) {
      level = vantrel::log::Level::Debug;
    }
    if (!kLibraryLog.enabled(level)) return;
    kLibraryLog.write(level, std::source_location::current(), text);
  }
};

Result<std::shared_ptr<WebrtcFactory>> WebrtcFactory::create(Options options) {
  // The library prints about 650 lines per connection to standard error by default; only what
  // reaches our sink is kept.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
  rtc::LogMessage::LogTimestamps(false);
  rtc::LogMessage::LogThreads(false);
  if (!rtc::InitializeSSL()) return Error("Failed to initialise the WebRTC library's TLS");

  auto factory = std::make_shared<WebrtcFactory>(options);
  factory->log_router_ = std::make_unique<LibraryLogRouter>();
  factory->network_thread_ = rtc::Thread::CreateWithSocketServer();
  factory->worker_thread_ = rtc::Thread::Create();
  factory->signaling_thread_ = rtc::Thread::Create();
  factory->network_thread_->SetName("webrtc-network", nullptr);
  factory->worker_thread_->SetName("webrtc-worker", nullptr);
  factory->signaling_thread_->SetName("webrtc-signaling", nullptr);
  if (!factory->network_thread_->Start() || !factory->worker_thread_->Start() ||
      !factory->signaling_thread_->Start()) {
    return Error("Failed to start the WebRTC library's threads");
  }

  webrtc::PeerConnectionFactoryDependencies dependencies;
  dependencies.network_thread = factory->network_thread_.get();
  dependencies.worker_thread = factory->worker_thread_.get();
  dependencies.signaling_thread = factory->signaling_thread_.get();
  dependencies.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  dependencies.sctp_factory = make_metered_sctp_factory(factory->network_thread_.get(), factory->sctp_meters_);
  dependencies.trials = std::make_unique<HostFieldTrials>();
  dependencies.call_factory = webrtc::CreateCallFactory();
  dependencies.event_log_factory =
      std::make_unique<webrtc::RtcEventLogFactory>(dependencies.task_queue_factory.get());
  // The media engine of media mode. Audio reaches the send streams from the host's own capture
  // through the tracks' source, never from a device: the audio device is a silent stand-in, and
  // there is no audio processing (no echo cancellation, noise suppression or gain control).
  cricket::MediaEngineDependencies media;
  media.task_queue_factory = dependencies.task_queue_factory.get();
  media.adm = rtc::scoped_refptr<webrtc::AudioDeviceModule>(factory->audio_device_.get());
  // Opus only: the archive's built-in audio codec list leaves it out, and music needs nothing else.
  media.audio_encoder_factory = webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>();
  media.audio_decoder_factory = webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>();
  media.video_encoder_factory = make_host_video_encoder_factory();
  media.video_decoder_factory = webrtc::CreateBuiltinVideoDecoderFactory();
  media.trials = dependencies.trials.get();
  dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));
  factory->factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
  if (!factory->factory_) return Error("Failed to create the WebRTC peer connection factory");

  webrtc::PeerConnectionFactoryInterface::Options library_options;
  if (options.allow_loopback) library_options.network_ignore_mask = 0;
  factory->factory_->SetOptions(library_options);
  return factory;
}

WebrtcFactory::WebrtcFactory(Options options)
    : options_(options), audio_device_(std::make_unique<webrtc::FakeAudioDeviceModule>()) {}

std::shared_ptr<VideoFeed> WebrtcFactory::create_video_feed(std::uint64_t window_id) {
  return make_video_feed(window_id);
}

std::shared_ptr<AudioFeed> WebrtcFactory::create_audio_feed() { return make_audio_feed(); }

bool WebrtcFactory::is_library_thread() const {
  rtc::Thread* current = rtc::Thread::Current();
  return current != nullptr &&
         (current == network_thread_.get() || current == worker_thread_.get() ||
          current == signaling_thread_.get());
}

WebrtcFactory::~WebrtcFactory() {
  // A thread cannot join itself: the last owner must let go from a thread of its own. Nothing in
  // the adapter keeps a factory alive from a library callback, so this is a programming error.
  if (is_library_thread()) {
    kLog.error("The WebRTC factory was released on one of its own threads");
    std::abort();
  }
  // Every connection holds the factory, so all of them are closed and gone by now: drop the
  // factory, then stop its threads, then the library's TLS.
  factory_ = nullptr;
  if (signaling_thread_) signaling_thread_->Stop();
  if (worker_thread_) worker_thread_->Stop();
  if (network_thread_) network_thread_->Stop();
  signaling_thread_.reset();
  worker_thread_.reset();
  network_thread_.reset();
  log_router_.reset();
  rtc::CleanupSSL();
}

}  // namespace detail

Result<std::shared_ptr<PeerConnectionFactory>> PeerConnectionFactory::create(Options options) {
  auto created = detail::WebrtcFactory::create(options);
  if (!created) return created.error();
  return std::shared_ptr<PeerConnectionFactory>(std::move(created).value());
}

}  // namespace vantrel_host::network
