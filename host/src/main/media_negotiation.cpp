#include "main/media_negotiation.hpp"

#include <fmt/format.h>

#include "main/negotiator.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {

using nlohmann::json;
using vantrel::async::awaitable;

const vantrel::log::Logger kLog{"vantrel_host"};

const char* mode_name(bool media) { return media ? "media" : "jpeg"; }

// The video codecs the host sends, in its order of preference.
json video_codecs(const network::MediaSettings& settings) {
  json codecs = json::array({std::string(network::name(settings.preferred_codec))});
  for (auto codec : {network::VideoCodec::Vp8, network::VideoCodec::Vp9, network::VideoCodec::H264}) {
    if (codec != settings.preferred_codec) codecs.push_back(std::string(network::name(codec)));
  }
  return codecs;
}

void post(RelayContext& context, const ClientId& to, json payload, const char* failure) {
  context.outbox.post(to, std::move(payload), [failure](const vantrel::Status& sent) {
    if (!sent) kLog.warn("{}: {}", failure, sent.error().message());
  });
}

}  // namespace

json offer_payload(const std::string& sdp) { return json{{"type", "offer"}, {"sdp", sdp}}; }

json media_mode_payload(std::uint64_t input_window_id, const network::MediaSettings& settings, bool media,
                        const std::vector<network::MediaTrack>& tracks) {
  json list = json::array();
  for (const auto& track : tracks) {
    json entry = {{"kind", track.kind}, {"mid", track.mid}};
    if (track.window_id) entry["window_id"] = *track.window_id;
    list.push_back(std::move(entry));
  }
  return json{{"type", "media_mode"},
              {"version", kMediaProtocolVersion},
              {"success", true},
              {"mode", mode_name(media)},
              {"tracks", std::move(list)},
              {"input_window_id", input_window_id},
              {"video_codecs", video_codecs(settings)},
              {"audio_codec", "opus"}};
}

json media_error_payload(bool media, std::string error) {
  return json{{"type", "media_mode"},
              {"version", kMediaProtocolVersion},
              {"success", false},
              {"mode", mode_name(media)},
              {"error", std::move(error)}};
}

awaitable<void> handle_media_request(RelayContext& context, ClientId from, relay_request::MediaRequest request) {
  const auto current = co_await context.manager.media_mode(from);
  if (!current) co_return;  // not a client with a connection
  if (!request.error.empty()) {
    kLog.debug("Refused a media request from {}: {}", from, request.error);
    post(context, from, media_error_payload(*current, std::move(request.error)), "Failed to send media mode");
    co_return;
  }
  if (request.media && !context.manager.config().media_enabled) {
    post(context, from, media_error_payload(*current, "Media mode is disabled on this host"),
         "Failed to send media mode");
    co_return;
  }
  if (!request.media && !context.negotiation.media_mode(from).value_or(*current)) {
    // Already on the data channel, and not on the way to media mode: the same answer again,
    // and no offer.
    post(context, from, media_mode_payload(context.input_window_id, context.manager.config().media, false, {}),
         "Failed to send media mode");
    co_return;
  }
  if (request.media && !context.negotiation.media_mode(from).value_or(*current)) {
    // Every client in media mode costs an encoder per captured window: past the cap, the client
    // stays on the data channel, which costs one encode per quality tier for all of them. Clients
    // whose switch is still being negotiated count too.
    const std::uint32_t cap = context.manager.config().max_media_clients;
    if (context.negotiation.media_clients() >= cap) {
      post(context, from,
           media_error_payload(false, fmt::format("Media mode is full: this host serves at most {} client(s) in media "
                                                  "mode; staying in JPEG mode",
                                                  cap)),
           "Failed to send media mode");
      co_return;
    }
  }
  if (auto held = context.limiter.line_allowed(from, MemberLine::MediaRequested)) {
    kLog.info("Client {} asked for {} mode{}", from, mode_name(request.media), held_back(*held));
  }
  context.negotiation.request_mode(from, request.media);
}

}  // namespace vantrel_host
