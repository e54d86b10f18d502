// State names and the remote-candidate record: the parts of the interface that need no WebRTC.
#include "network/peer/peer_connection.hpp"
#include "vantrel/shared/json.hpp"

namespace vantrel_host::network {

namespace json = vantrel_shared::json;

std::string_view name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  // Reached only for a value outside the enumerators, e.g. one produced by a cast.
  return "Unspecified";
}

std::string_view name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::Unspecified: return "Unspecified";
    case IceConnectionState::New: return "New";
    case IceConnectionState::Checking: return "Checking";
    case IceConnectionState::Connected: return "Connected";
    case IceConnectionState::Completed: return "Completed";
    case IceConnectionState::Disconnected: return "Disconnected";
    case IceConnectionState::Failed: return "Failed";
    case IceConnectionState::Closed: return "Closed";
  }
  // As above: a value outside the enumerators is named "Unspecified".
  return "Unspecified";
}

namespace {

// A string member that may also be null.
json::Field optional_string(std::string_view key, std::optional<std::string>& out) {
  // The decoder captures out by reference, so the target must outlive the decode_object call that
  // uses this Field.
  return {key,
          [&out](const json::Value& v) -> Status {
            // An explicit null leaves the optional empty, the same as an absent key.
            if (v.kind == json::Value::Kind::Null) return {};
            auto s = json::decode_string(v);
            if (!s) return s.error();
            out = std::move(s).value();
            return {};
          },
          true};
}

}  // namespace

Result<IceCandidateInit> decode_candidate_init(const nlohmann::json& value) {
  // The JSON is converted once into the shared json model; decode_object names "struct
  // RTCIceCandidateInit" in its errors.
  const json::Value parsed = json::from_json(value);
  IceCandidateInit init;
  // Unlike the other three fields, "candidate" is given without the trailing true flag and has no
  // null case, so a null candidate fails in decode_string.
  auto status = json::decode_object(parsed, "struct RTCIceCandidateInit",
                                    {{"candidate",
                                      [&](const json::Value& v) -> Status {
                                        auto s = json::decode_string(v);
                                        if (!s) return s.error();
                                        init.candidate = std::move(s).value();
                                        return {};
                                      }},
                                     optional_string("sdpMid", init.sdp_mid),
                                     {"sdpMLineIndex",
                                      [&](const json::Value& v) -> Status {
                                        if (v.kind == json::Value::Kind::Null) return {};
                                        // The 0xffff limit makes the cast below lossless; 70000 is
                                        // an error rather than a wrapped index.
                                        auto n = json::decode_unsigned(v, 0xffff, "u16");
                                        if (!n) return n.error();
                                        init.sdp_mline_index = static_cast<std::uint16_t>(*n);
                                        return {};
                                      },
                                      true},
                                     optional_string("usernameFragment", init.username_fragment)});
  // On any field error the partly filled init is discarded and only the error returns.
  if (!status) return status.error();
  return init;
}

std::string_view name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::Vp8: return "VP8";
    case VideoCodec::Vp9: return "VP9";
    case VideoCodec::H264: return "H264";
  }
  // Fallback for a value outside the enumerators.
  return "VP8";
}

}  // namespace vantrel_host::network
