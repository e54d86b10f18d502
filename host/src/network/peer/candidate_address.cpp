#include "network/peer/candidate_address.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "network/peer/completion.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::network::detail {

namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::async::error_code;

Result<std::string> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error(fmt::format("Failed to resolve {}: {}", host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  char text[NI_MAXHOST];
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      return std::string(text);
    }
  }
  return Error(fmt::format("Failed to resolve {}: no usable address", host));
}

}  // namespace

vantrel::async::awaitable<Result<std::string>> resolve_candidate_host(
    std::string host, std::chrono::milliseconds deadline) {
  namespace asio = vantrel::async::asio;
  using Done = Completion<Result<std::string>>;
  auto executor = co_await asio::this_coro::executor;
  // The timer lives on this coroutine's executor; the lookup thread only posts to it.
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  Result<std::string> abandoned =
      Error(fmt::format("Failed to resolve {}: lookup abandoned", host));
  auto start = [host, deadline, timer, executor](Done done) {
    timer->async_wait([done, host, deadline](error_code ec) {
      if (ec) return;
      done(Error(fmt::format("Failed to resolve {}: no answer within {}", host,
                             vantrel::log::human_duration(deadline))));
    });
    // getaddrinfo cannot be interrupted: a lookup that outlives the deadline finishes on its
    // own thread and its late answer is ignored.
    std::thread([done, host, timer, executor] {
      done(lookup(host));
      asio::post(executor, [timer] { timer->cancel(); });
    }).detach();
  };
  co_return co_await await_completion<Result<std::string>>(std::move(start), std::move(abandoned));
}

}  // namespace vantrel_host::network::detail
