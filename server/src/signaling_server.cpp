#include "signaling_server.hpp"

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
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long shutdown waits for the clients' closing handshakes.
constexpr std::chrono::seconds kShutdownGrace{5};

std::string address_text(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

awaitable<void> accept_connections(tcp::acceptor& acceptor, ServerContext& context,
                                   vantrel::async::Executor io) {
  for (;;) {
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection aborted while queued: pause instead of spinning.
      kLog.warn("Failed to accept a connection: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), context), [](std::exception_ptr error) {
      if (error) vantrel::async::report_task_exception(error);
    });
  }
}

awaitable<void> wait_for_signal(asio::signal_set& signals) {
  auto [ec, number] = co_await signals.async_wait(kTuple);
  if (!ec) kLog.info("Received signal {}", number);
}

// While shutting down, further signals are taken (rather than left to end the process).
awaitable<void> absorb_signals(asio::signal_set& signals) {
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(kTuple);
    if (ec) co_return;
    kLog.info("Received signal {} while shutting down", number);
  }
}

awaitable<void> drain_connections(ServerContext& context) {
  asio::steady_timer grace(co_await asio::this_coro::executor, kShutdownGrace);
  co_await (context.websocket_tasks->wait_idle() || grace.async_wait(asio::use_awaitable));
}

}  // namespace

vantrel::Result<std::shared_ptr<asio::ssl::context>> load_tls_context(
    const std::filesystem::path& certificate, const std::filesystem::path& key) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) tls->use_certificate_chain_file(certificate.string(), ec);
  if (ec) {
    return vantrel::Error(fmt::format("Failed to load the TLS certificate {}: {}", certificate.string(), ec.message()));
  }
  tls->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec) return vantrel::Error(fmt::format("Failed to load the TLS key {}: {}", key.string(), ec.message()));
  return tls;
}

awaitable<vantrel::Status> run_server(const ServerOptions& options, ServerContext& context,
                                      vantrel::async::Executor io) {
  const auto executor = co_await asio::this_coro::executor;
  // Installed before the listening line, so a signal sent as soon as it appears is handled.
  asio::signal_set signals(executor, SIGINT, SIGTERM);

  error_code ec;
  const auto address = asio::ip::make_address(options.bind, ec);
  if (ec) co_return vantrel::Error(fmt::format("Invalid bind address {}: {}", options.bind, ec.message()));
  const tcp::endpoint endpoint(address, options.port);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return vantrel::Error(
        fmt::format("Failed to listen on {}:{}: {}", address_text(address), options.port, ec.message()));
  }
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

  co_await (accept_connections(acceptor, context, io) || wait_for_signal(signals));

  kLog.info("Shutting down");
  acceptor.close(ec);
  context.registry.shutdown();
  co_await (drain_connections(context) || absorb_signals(signals));
  if (context.websocket_tasks->running() != 0) {
    kLog.warn("{} connections did not close in time", context.websocket_tasks->running());
  }
  kLog.info("Signaling server stopped");
  co_return vantrel::ok_status();
}

}  // namespace vantrel_signaling
