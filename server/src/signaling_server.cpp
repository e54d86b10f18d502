/*
 * Runs the listener and its shutdown. `run_server` checks the descriptor limit, binds and listens,
 * then runs the accept loop, a wait for SIGINT or SIGTERM, and the periodic tally logger until the
 * first of them finishes. Each accepted socket gets its own strand and is checked against the
 * connection caps. Admitted sockets go to `serve_connection` with their ticket; refused ones go to
 * `refuse_connection`, or are simply closed under TLS. Shutdown closes the acceptor, has the
 * registry notify and close every client, then waits at most the grace period for the websocket
 * tasks while absorbing further signals.
 */
#include "signaling_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "http_connection.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_signaling {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vantrel::async::awaitable;
using vantrel::async::error_code;
using namespace asio::experimental::awaitable_operators;

const vantrel::log::Logger kLog{"vantrel_signaling"};
// Makes each awaited operation return its error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long shutdown waits for the clients' closing handshakes.
constexpr std::chrono::seconds kShutdownGrace{5};
constexpr std::chrono::seconds kTallyInterval{10};

// IPv6 addresses are bracketed so an appended port reads unambiguously, e.g. "[::1]:8080".
std::string address_text(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

awaitable<void> accept_connections(tcp::acceptor& acceptor, ServerContext& context,
                                   vantrel::async::Executor io) {
  for (;;) {
    // A strand per socket serialises that connection's handlers.
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    // The acceptor is closed during shutdown, which ends the loop; other errors pause it instead.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection aborted while queued: pause instead of spinning.
      kLog.warn("Failed to accept a connection: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code endpoint_ec;
    const auto peer = socket.remote_endpoint(endpoint_ec);
    if (endpoint_ec) continue;  // already gone
    auto executor = socket.get_executor();
    // Exceptions escaping a spawned connection task are reported rather than lost.
    auto report = [](std::exception_ptr error) {
      if (error) vantrel::async::report_task_exception(error);
    };
    ConnectionCaps::Refusal refusal{};
    // Returns no ticket when a cap is reached, and `refusal` then tells which one.
    auto ticket = context.caps.admit(peer.address(), refusal);
    if (!ticket) {
      const bool server_full = refusal == ConnectionCaps::Refusal::ServerFull;
      context.tally->add(server_full ? fmt::format("connections refused: {} open already", context.limits().max_connections)
                                     : fmt::format("connections refused from {}: {} open from there already",
                                                   ConnectionCaps::address_key(peer.address()),
                                                   context.limits().max_connections_per_address));
      if (context.tls) continue;  // the socket closes here; a TLS client could not read a reply
      asio::co_spawn(executor, refuse_connection(std::move(socket), refusal), report);
      continue;
    }
    asio::co_spawn(executor, serve_connection(std::move(socket), context, std::move(*ticket)), report);
  }
}

awaitable<void> wait_for_signal(asio::signal_set& signals) {
  // An error here, such as cancellation when another branch finishes first, ends the wait
  // silently.
  auto [ec, number] = co_await signals.async_wait(kTuple);
  if (!ec) kLog.info("Received signal {}", number);
}

// While shutting down, further signals are taken (rather than left to end the process).
awaitable<void> absorb_signals(asio::signal_set& signals) {
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(kTuple);
    // Ends when the wait is cancelled, which happens once the drain finishes.
    if (ec) co_return;
    kLog.info("Received signal {} while shutting down", number);
  }
}

// Events counted instead of logged one by one, one line per kind every interval.
awaitable<void> log_tallies(ServerContext& context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTallyInterval);
    auto [ec] = co_await timer.async_wait(kTuple);
    // The tally is flushed before `ec` is checked, so counts gathered before cancellation are
    // still logged.
    for (const auto& [what, count] : context.tally->take()) {
      kLog.warn("{} {} in the last {}", count, what, vantrel::log::human_duration(kTallyInterval));
    }
    if (ec) co_return;
  }
}

// The descriptors the connection caps need: one per connection, and some for the listener,
// log files and the rest of the process.
void check_descriptor_limit(const ServerLimits& limits) {
  constexpr rlim_t kReserve = 64;
  // With `max_connections` 1000 this needs 1064 descriptors.
  const rlim_t needed = static_cast<rlim_t>(limits.max_connections) + kReserve;
  rlimit limit{};
  // If the limit cannot be read, the check is skipped without a warning.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < needed && limit.rlim_max > limit.rlim_cur) {
    // Raise the soft limit as far as allowed.
    rlimit raised = limit;
    raised.rlim_cur = std::min(needed, limit.rlim_max);
    // `limit` is updated only when the raise succeeded, so the warning below reports the limit
    // actually in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur < needed) {
    kLog.warn(
        "The descriptor limit is {}, below the {} that --max-connections {} needs: new connections will "
        "fail before the caps apply. Raise it (LimitNOFILE= in the systemd unit, ulimit -n) or lower "
        "--max-connections",
        static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(needed),
        limits.max_connections);
  }
}

awaitable<void> drain_connections(ServerContext& context) {
  asio::steady_timer grace(co_await asio::this_coro::executor, kShutdownGrace);
  // Ends on whichever comes first: every websocket task idle, or `kShutdownGrace` (5 s) elapsed.
  co_await (context.websocket_tasks->wait_idle() || grace.async_wait(asio::use_awaitable));
}

}  // namespace

vantrel::Result<std::shared_ptr<asio::ssl::context>> load_tls_context(
    const std::filesystem::path& certificate, const std::filesystem::path& key) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  // Disables SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  // The chain is loaded only if the options were set, so either failure is reported as a
  // certificate error.
  if (!ec) tls->use_certificate_chain_file(certificate.string(), ec);
  if (ec) {
    return vantrel::Error(fmt::format("Failed to load the TLS certificate {}: {}", certificate.string(), ec.message()));
  }
  // The key is read as PEM.
  tls->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec) return vantrel::Error(fmt::format("Failed to load the TLS key {}: {}", key.string(), ec.message()));
  return tls;
}

awaitable<vantrel::Status> run_server(const ServerOptions& options, ServerContext& context,
                                      vantrel::async::Executor io) {
  const auto executor = co_await asio::this_coro::executor;
  check_descriptor_limit(context.limits());
  // Installed before the listening line, so a signal sent as soon as it appears is handled.
  asio::signal_set signals(executor, SIGINT, SIGTERM);

  error_code ec;
  // Only a literal address is parsed here; host names are not resolved.
  const auto address = asio::ip::make_address(options.bind, ec);
  if (ec) co_return vantrel::Error(fmt::format("Invalid bind address {}: {}", options.bind, ec.message()));
  const tcp::endpoint endpoint(address, options.port);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  // `reuse_address` lets a restarted server bind again while old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return vantrel::Error(
        fmt::format("Failed to listen on {}:{}: {}", address_text(address), options.port, ec.message()));
  }
  // The bound endpoint is logged, so a port left to the OS (port 0) shows its real number.
  const tcp::endpoint local = acceptor.local_endpoint();
  kLog.info("Listening on {}://{}:{}{}", context.tls ? "wss" : "ws", address_text(local.address()),
            local.port(), kWebSocketPath);
  if (context.web_root) {
    kLog.info("Serving static files from {}", context.web_root->string());
  } else {
    kLog.info("No web root: static files are not served");
  }

  if (context.turn) {
    kLog.info("Offering the TURN relay {} to viewers, with credentials valid for {}",
              fmt::join(context.turn->urls, " "), vantrel::log::human_duration(context.turn->lifetime));
  }

  kLog.info("Connection caps: {} in total, {} per address", context.limits().max_connections,
            context.limits().max_connections_per_address);

  // Whichever coroutine finishes first cancels the other two.
  co_await (accept_connections(acceptor, context, io) || wait_for_signal(signals) || log_tallies(context));

  kLog.info("Shutting down");
  acceptor.close(ec);
  // Runs after the acceptor is closed, so no new client can arrive during the notice.
  context.registry.shutdown();
  co_await (drain_connections(context) || absorb_signals(signals));
  // Connections still running after the grace period are only counted in the log.
  if (context.websocket_tasks->running() != 0) {
    kLog.warn("{} connections did not close in time", context.websocket_tasks->running());
  }
  // Counts gathered since the last interval are logged once more before stopping.
  for (const auto& [what, count] : context.tally->take()) kLog.warn("{} {} before shutdown", count, what);
  kLog.info("Signaling server stopped");
  co_return vantrel::ok_status();
}

}  // namespace vantrel_signaling
