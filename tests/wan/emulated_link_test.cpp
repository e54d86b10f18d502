// The emulated link (tests/support/emulated_link.hpp) measured from its two ends, so that the
// figures of the tests and benchmarks that run over it can be trusted: the round trip it is set
// to, the spread of its jitter with the order kept, the rate a TCP transfer reaches through its
// queue, the share of packets it loses, the packets its full queue drops, and a path broken and
// restored while it runs.
//
// Round trips are ICMP echoes that the host side's kernel answers, timed by the client side's
// kernel (SO_TIMESTAMPNS), and byte counts come from the kernel (TCP_INFO, a UDP receive buffer
// drained at the end): what is measured is the link, not how soon a thread of this busy test
// process was scheduled.
#include <arpa/inet.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with tcpi_bytes_received
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "emulated_link.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_test::EmulatedLink;
using vantrel_test::EmulatedLinkOptions;
using vantrel_test::PathOptions;

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return "load average " + one + " " + five;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

std::int64_t realtime_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Echo {
  std::uint16_t sequence;
  double round_trip_ms;
};

// Echo requests from the client side to the host side's address, answered by the host side's
// kernel; the replies in the order they arrived.
std::vector<Echo> ping(const EmulatedLink& link, int count, std::chrono::microseconds interval,
                       std::chrono::milliseconds wait_after = 300ms) {
  Fd socket(link.client_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  static std::atomic<std::uint16_t> next_id{static_cast<std::uint16_t>(::getpid())};
  const std::uint16_t id = next_id++;
  const sockaddr_in to = address_of(EmulatedLink::kHostAddress, 0);

  std::map<std::uint16_t, std::int64_t> sent_at;
  std::vector<Echo> replies;
  auto receive_until = [&](std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{socket.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return;
      std::uint8_t data[1500];
      char control[256];
      iovec io{data, sizeof(data)};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t n = ::recvmsg(socket.get(), &message, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      std::int64_t arrived = realtime_ns();
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
          arrived = std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
        }
      }
      const std::size_t header = (data[0] & 0x0f) * 4u;
      if (static_cast<std::size_t>(n) < header + sizeof(icmphdr)) continue;
      icmphdr reply{};
      std::memcpy(&reply, data + header, sizeof(reply));
      if (reply.type != ICMP_ECHOREPLY || ntohs(reply.un.echo.id) != id) continue;
      const std::uint16_t sequence = ntohs(reply.un.echo.sequence);
      if (auto it = sent_at.find(sequence); it != sent_at.end()) {
        replies.push_back({sequence, static_cast<double>(arrived - it->second) / 1e6});
      }
    }
  };

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::uint8_t request[sizeof(icmphdr) + 16] = {};
    icmphdr header{};
    header.type = ICMP_ECHO;
    header.un.echo.id = htons(id);
    header.un.echo.sequence = htons(static_cast<std::uint16_t>(i));
    std::memcpy(request, &header, sizeof(header));
    const std::uint16_t sum = internet_checksum(request, sizeof(request));
    std::memcpy(request + offsetof(icmphdr, checksum), &sum, sizeof(sum));
    sent_at[static_cast<std::uint16_t>(i)] = realtime_ns();
    ::sendto(socket.get(), request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    receive_until(start + interval * (i + 1));
  }
  receive_until(std::chrono::steady_clock::now() + wait_after);
  return replies;
}

std::vector<double> round_trips_of(const std::vector<Echo>& echoes) {
  std::vector<double> ms;
  for (const auto& e : echoes) ms.push_back(e.round_trip_ms);
  return ms;
}

class EmulatedLinkCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = EmulatedLink::unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

// 20 ms each way: a round trip of 40 ms, never less, and little more when idle.
TEST_F(EmulatedLinkCheck, RoundTripIsTheSetDelay) {
  EmulatedLink link(EmulatedLinkOptions::symmetric({.megabits_per_second = 30, .delay = 20ms}));
  const auto echoes = ping(link, 100, 10ms);
  const auto ms = round_trips_of(echoes);
  std::cout << "[ measured ] round trip set to 40 ms: min " << percentile(ms, 0) << " / median " << percentile(ms, 0.5)
            << " / p95 " << percentile(ms, 0.95) << " / max " << percentile(ms, 1) << " ms over " << ms.size()
            << " echoes (forwarder " << (link.realtime() ? "" : "not ") << "real-time, " << load_average() << ")"
            << std::endl;
  ASSERT_EQ(ms.size(), 100u);
  EXPECT_GE(percentile(ms, 0), 40.0);
  EXPECT_LE(percentile(ms, 0.5), 45.0);
  const auto stats = link.stats();
  EXPECT_GE(stats.to_host.delivered_packets, 100u);
  EXPECT_GE(stats.to_client.delivered_packets, 100u);
}

// +-5 ms each way around 20 ms: round trips spread over 30-50 ms, and the replies keep their order.
TEST_F(EmulatedLinkCheck, JitterStaysWithinItsBoundsAndKeepsOrder) {
  EmulatedLink link(EmulatedLinkOptions::symmetric({.megabits_per_second = 30, .delay = 20ms, .jitter = 5ms}));
  const auto echoes = ping(link, 300, 10ms);
  const auto ms = round_trips_of(echoes);
  std::cout << "[ measured ] round trip 40 +- 10 ms: min " << percentile(ms, 0) << " / p10 " << percentile(ms, 0.1)
            << " / median " << percentile(ms, 0.5) << " / p90 " << percentile(ms, 0.9) << " / max "
            << percentile(ms, 1) << " ms (" << load_average() << ")" << std::endl;
  ASSERT_EQ(ms.size(), 300u);
  EXPECT_GE(percentile(ms, 0), 30.0);
  EXPECT_LE(percentile(ms, 0.9), 50.0);
  EXPECT_LT(percentile(ms, 0.1), 37.0) << "too little spread for +-5 ms each way";
  EXPECT_GT(percentile(ms, 0.9), 43.0) << "too little spread for +-5 ms each way";
  for (std::size_t i = 1; i < echoes.size(); ++i) {
    ASSERT_GT(echoes[i].sequence, echoes[i - 1].sequence) << "a packet overtook another";
  }
}

// One TCP connection from the host side to the client side for 4 s; the bytes the client side's
// kernel received between second 1 and 4 (after slow start), against the rate.
double tcp_megabits_per_second(const EmulatedLink& link) {
  constexpr std::uint16_t kPort = 5201;
  Fd listener(link.client_socket(AF_INET, SOCK_STREAM));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in at = address_of(EmulatedLink::kClientAddress, kPort);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 || ::listen(listener.get(), 1) != 0) {
    throw std::runtime_error("cannot listen in the client namespace");
  }
  Fd sender(link.host_socket(AF_INET, SOCK_STREAM));
  if (::connect(sender.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
    throw std::runtime_error(std::string("cannot connect across the link: ") + std::strerror(errno));
  }
  Fd receiver(::accept(listener.get(), nullptr, nullptr));
  const timeval timeout{0, 200'000};
  ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  std::atomic<bool> stop{false};
  std::thread send_thread([&] {
    std::vector<char> chunk(64 * 1024, 'x');
    while (!stop) (void)!::send(sender.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
  });
  std::thread receive_thread([&] {
    std::vector<char> chunk(256 * 1024);
    while (!stop) (void)!::recv(receiver.get(), chunk.data(), chunk.size(), 0);
  });
  auto received = [&] {
    tcp_info info{};
    socklen_t size = sizeof(info);
    ::getsockopt(receiver.get(), IPPROTO_TCP, TCP_INFO, &info, &size);
    return std::make_pair(info.tcpi_bytes_received, std::chrono::steady_clock::now());
  };
  std::this_thread::sleep_for(1s);
  const auto [bytes0, t0] = received();
  std::this_thread::sleep_for(3s);
  const auto [bytes1, t1] = received();
  stop = true;
  send_thread.join();
  receive_thread.join();
  return static_cast<double>(bytes1 - bytes0) * 8 / std::chrono::duration<double>(t1 - t0).count() / 1e6;
}

// Through a 100-packet queue, 40 ms round trip: TCP payload at 85 % of the rate or more (the IP
// and TCP headers are 3.5 % of a full packet).
TEST_F(EmulatedLinkCheck, TcpReachesTheSetRate) {
  for (double rate : {8.0, 30.0}) {
    SCOPED_TRACE(rate);
    EmulatedLink link(EmulatedLinkOptions::symmetric({.megabits_per_second = rate, .delay = 20ms, .queue_packets = 100}));
    const double reached = tcp_megabits_per_second(link);
    const auto stats = link.stats();
    std::cout << "[ measured ] TCP at " << rate << " Mbit/s, 40 ms round trip: " << reached << " Mbit/s of payload, "
              << stats.to_client.queue_dropped_packets << " packets dropped by the queue (" << load_average() << ")"
              << std::endl;
    EXPECT_GE(reached, 0.85 * rate);
    EXPECT_LE(reached, rate);
  }
}

// 1 % set, 40,000 datagrams: 0.8-1.2 % missing at the far end, and exactly the ones the link
// says it lost (no drop anywhere else).
TEST_F(EmulatedLinkCheck, LosesTheSetShare) {
  EmulatedLinkOptions options;
  options.to_client = {.delay = 5ms, .loss_percent = 1};
  EmulatedLink link(options);
  constexpr std::uint16_t kPort = 9000;
  constexpr int kDatagrams = 40'000;
  Fd receiver(link.client_socket(AF_INET, SOCK_DGRAM));
  const int buffer = 64 << 20;  // holds every datagram until the end
  ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
  const sockaddr_in at = address_of(EmulatedLink::kClientAddress, kPort);
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
  Fd sender(link.host_socket(AF_INET, SOCK_DGRAM));

  // 20 every millisecond: 20,000 a second for 2 s.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    if (i % 20 == 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(i / 20));
    std::uint32_t number = static_cast<std::uint32_t>(i);
    ASSERT_GE(::sendto(sender.get(), &number, sizeof(number), 0, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
  }
  ASSERT_TRUE(vantrel_test::eventually([&] {
    const auto s = link.stats().to_client;
    return s.arrived_packets >= kDatagrams && s.delivered_packets + s.lost_packets == s.arrived_packets;
  }));
  std::vector<bool> seen(kDatagrams);
  int received = 0;
  for (std::uint32_t number = 0; ::recv(receiver.get(), &number, sizeof(number), MSG_DONTWAIT) == sizeof(number);) {
    if (number < kDatagrams && !seen[number]) {
      seen[number] = true;
      ++received;
    }
  }
  const auto stats = link.stats().to_client;
  const double lost_percent = 100.0 * (kDatagrams - received) / kDatagrams;
  std::cout << "[ measured ] loss set to 1 %: " << lost_percent << " % of " << kDatagrams << " datagrams ("
            << load_average() << ")" << std::endl;
  EXPECT_GE(lost_percent, 0.8);
  EXPECT_LE(lost_percent, 1.2);
  EXPECT_EQ(stats.lost_packets, static_cast<std::uint64_t>(kDatagrams - received)) << "drops outside the emulated link";
}

// A burst into a full queue: the packet on the wire and those that fit wait, the rest are
// dropped; the limit in packets and in bytes, the second set while the link runs.
TEST_F(EmulatedLinkCheck, FullQueueDropsTheTail) {
  // 1 Mbit/s: a 1,428-byte datagram takes 11.4 ms on the wire, the burst is sent in one call.
  EmulatedLinkOptions options;
  options.to_client = {.megabits_per_second = 1, .queue_packets = 10};
  EmulatedLink link(options);
  constexpr std::uint16_t kPort = 9001;
  constexpr unsigned kBurst = 50;
  Fd receiver(link.client_socket(AF_INET, SOCK_DGRAM));
  const sockaddr_in at = address_of(EmulatedLink::kClientAddress, kPort);
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
  Fd sender(link.host_socket(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(::connect(sender.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);

  struct Case {
    const char* what;
    PathOptions path;
    unsigned expected;  // the one on the wire and those that fit
  };
  std::uint64_t dropped_before = 0;
  for (const Case& c : {Case{"10 packets", options.to_client, 11},
                        Case{"5,000 bytes", {.megabits_per_second = 1, .queue_packets = 0, .queue_bytes = 5000}, 4}}) {
    SCOPED_TRACE(c.what);
    link.set({.to_client = c.path, .to_host = {}});
    std::vector<std::vector<char>> payloads(kBurst, std::vector<char>(1400, 'x'));
    std::vector<iovec> io(kBurst);
    std::vector<mmsghdr> messages(kBurst);
    for (unsigned i = 0; i < kBurst; ++i) {
      io[i] = {payloads[i].data(), payloads[i].size()};
      messages[i].msg_hdr.msg_iov = &io[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    ASSERT_EQ(::sendmmsg(sender.get(), messages.data(), kBurst, 0), static_cast<int>(kBurst));
    std::this_thread::sleep_for(std::chrono::milliseconds(12 * c.expected + 100));
    unsigned received = 0;
    char data[2000];
    while (::recv(receiver.get(), data, sizeof(data), MSG_DONTWAIT) > 0) ++received;
    const auto stats = link.stats().to_client;
    EXPECT_EQ(received, c.expected);
    EXPECT_EQ(stats.queue_dropped_packets - dropped_before, kBurst - c.expected);
    dropped_before = stats.queue_dropped_packets;
  }
}

// A path that breaks (every packet lost) and comes back while the link runs.
TEST_F(EmulatedLinkCheck, BreaksAndRestoresWhileRunning) {
  const PathOptions working{.megabits_per_second = 8, .delay = 10ms};
  EmulatedLink link(EmulatedLinkOptions::symmetric(working));
  EXPECT_EQ(ping(link, 5, 10ms).size(), 5u);
  link.set(EmulatedLinkOptions::symmetric({.loss_percent = 100}));
  EXPECT_TRUE(ping(link, 5, 10ms).empty());
  link.set(EmulatedLinkOptions::symmetric(working));
  EXPECT_EQ(ping(link, 5, 10ms).size(), 5u);
}

}  // namespace
