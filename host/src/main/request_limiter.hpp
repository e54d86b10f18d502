// Bounds what each remote client can make the host do through the server's relay: requests per
// second per client and kind of request, in token buckets, so that no member can drive the host
// (and the host's own traffic to the server) beyond fixed rates, whatever the server allows.
// Also spaces out the log lines one client can cause (of any level, errors too), counting the
// ones held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "vantrel/core/task_clock.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host {

enum class RequestKind : std::uint8_t {
  Negotiation,  // answer, ice
  Input,        // input events
  Reply,        // requests the host answers (window selection, capture list)
};

// The log lines a client's messages cause, each spaced out on its own.
enum class MemberLine : int {
  UnknownType,
  BadInputEvent,
  AnswerReceived,
  AnswerFailed,
  CandidateReceived,
  CandidateFailed,
  InjectFailed,
  SelectRequested,
  DeselectRequested,
  MediaRequested,
  MediaFailed,
  MediaOfferSent,
  TracksFailed,
};

// " (N similar lines held back)" after a line that stands for others, or nothing.
std::string held_back(std::uint64_t count);

struct RequestRate {
  double per_second;
  double burst;
};

// The rates in force: generous for what a well-behaved viewer sends, far below what the server
// lets one connection carry when every member of a full session is added up.
RequestRate request_rate(RequestKind kind);

// Safe to call from several threads (a client's offers are made on tasks of their own).
class RequestLimiter {
 public:
  explicit RequestLimiter(std::shared_ptr<const vantrel::async::TaskClock> clock) : clock_(std::move(clock)) {}

  // Whether a request of this kind from `client` may be handled now. The first refusal of a
  // burst writes one DEBUG line; the burst lasts until the client has kept below its rate long
  // enough for its whole allowance to come back.
  bool admit(const vantrel_shared::types::ClientId& client, RequestKind kind);

  // Whether a log line of this kind caused by `client` may be written now (one per second at
  // most); when it may, how many were held back since the last one.
  std::optional<std::uint64_t> line_allowed(const vantrel_shared::types::ClientId& client, MemberLine line);

  // The client has left: its buckets go.
  void forget(const vantrel_shared::types::ClientId& client);

 private:
  struct Bucket {
    double tokens = 0;
    vantrel::async::Clock::time_point refilled{};
    bool refusing = false;
  };
  struct Spacing {
    vantrel::async::Clock::time_point last{};
    std::uint64_t held_back = 0;
  };
  std::shared_ptr<const vantrel::async::TaskClock> clock_;
  std::mutex mutex_;
  std::map<std::pair<vantrel_shared::types::ClientId, RequestKind>, Bucket> buckets_;
  std::map<std::pair<vantrel_shared::types::ClientId, MemberLine>, Spacing> lines_;
};

}  // namespace vantrel_host
