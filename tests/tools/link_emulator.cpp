// vantrel-link-emulator: the forwarder behind EmulatedLink (tests/support/emulated_link.hpp).
//
//   vantrel-link-emulator --host-ns NS --client-ns NS --control SOCKET
//                         [--device wan0] [--seed N] [--no-realtime]
//                         [--to-client "PATH OPTIONS"] [--to-host "PATH OPTIONS"]
//
// Creates a TUN device (IFF_TUN | IFF_NO_PI) named --device inside each of the two network
// namespaces (by entering the namespace for the open; the descriptors stay valid here), listens
// on the Unix socket --control (SOCK_SEQPACKET) and prints "ready realtime=yes" (or "no") on
// stdout. From then on every IP packet the host namespace sends out of its device is read, put
// through the to-client LinkPath (tests/support/link_path.hpp: queue, rate, loss, delay, jitter)
// and written into the client namespace's device when it is due, and the other way round.
// Addresses and the link state are set by the caller (ip -n NS addr ... dev wan0).
//
// One thread does it all: epoll over the two devices, the control connection and a timerfd armed
// (absolute, CLOCK_MONOTONIC) for the next packet due, with SCHED_FIFO priority when the system
// grants it, so that a busy machine delays the packets by microseconds rather than milliseconds.
//
// Control requests (one per message), each answered with one message:
//   set to_client|to_host PATH OPTIONS   -> "ok" or "error: ..."
//   stats                                -> "to_client FIGURES\nto_host FIGURES"
// The forwarder exits on SIGTERM or SIGINT, when its control connection closes (the test that
// made the link is gone), when nobody connects within 30 s, or when a device disappears (its
// namespace was deleted). The devices vanish with it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "link_path.hpp"

namespace {

using vantrel_test::LinkPath;

constexpr int kRealtimePriority = 20;
constexpr int kReadsPerWakeUp = 64;  // then packets due are written before more are read
constexpr int kConnectSeconds = 30;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

LinkPath::Nanoseconds monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<LinkPath::Nanoseconds>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value = -1) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void reset(int value) {
    if (fd >= 0) ::close(fd);
    fd = value;
  }
};

// A TUN device named `device` created inside the network namespace `ns` (iproute2's name under
// /run/netns). This thread enters the namespace for the open and returns to its own.
int open_tun_in(const std::string& ns, const std::string& device) {
  Descriptor own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  Descriptor target(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (own.fd < 0 || target.fd < 0) fail("cannot open the namespaces of " + ns);
  if (::setns(target.fd, CLONE_NEWNET) != 0) fail("cannot enter " + ns);
  const int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", device.c_str());
  const bool created = tun >= 0 && ::ioctl(tun, TUNSETIFF, &request) == 0;
  const int create_error = errno;
  if (::setns(own.fd, CLONE_NEWNET) != 0) fail("cannot return to the own namespace");
  if (tun < 0) {
    errno = open_error;
    fail("cannot open /dev/net/tun");
  }
  if (!created) {
    ::close(tun);
    errno = create_error;
    fail("cannot create " + device + " in " + ns);
  }
  return tun;
}

struct Arguments {
  std::string host_ns, client_ns, control, device = "wan0";
  std::uint64_t seed = 1;
  bool realtime = true;
  vantrel_test::PathOptions to_client, to_host;
};

Arguments parse_arguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-realtime") {
      a.realtime = false;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--host-ns") a.host_ns = value;
    else if (name == "--client-ns") a.client_ns = value;
    else if (name == "--control") a.control = value;
    else if (name == "--device") a.device = value;
    else if (name == "--seed") a.seed = std::stoull(value);
    else if (name == "--to-client") a.to_client = vantrel_test::parse_path_options(value);
    else if (name == "--to-host") a.to_host = vantrel_test::parse_path_options(value);
    else throw std::invalid_argument("unknown option " + name);
  }
  if (a.host_ns.empty() || a.client_ns.empty() || a.control.empty()) {
    throw std::invalid_argument("--host-ns, --client-ns and --control are needed");
  }
  return a;
}

bool make_realtime() {
  sched_param parameters{};
  parameters.sched_priority = kRealtimePriority;
  return ::sched_setscheduler(0, SCHED_FIFO, &parameters) == 0;
}

class Forwarder {
 public:
  explicit Forwarder(const Arguments& a)
      : to_client_(a.to_client, a.seed * 2), to_host_(a.to_host, a.seed * 2 + 1) {
    host_tun_.reset(open_tun_in(a.host_ns, a.device));
    client_tun_.reset(open_tun_in(a.client_ns, a.device));

    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (a.control.size() >= sizeof(address.sun_path)) throw std::invalid_argument("--control: path too long");
    std::memcpy(address.sun_path, a.control.c_str(), a.control.size() + 1);
    if (listener_.fd < 0 || ::bind(listener_.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_.fd, 1) != 0) {
      fail("cannot listen on " + a.control);
    }

    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    signals_.reset(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (timer_.fd < 0 || signals_.fd < 0 || epoll_.fd < 0) fail("cannot set up the event loop");
    for (int fd : {host_tun_.fd, client_tun_.fd, listener_.fd, timer_.fd, signals_.fd}) watch(fd);
    connect_deadline_ = monotonic_now() + LinkPath::Nanoseconds{kConnectSeconds} * 1'000'000'000;
  }

  // Runs until a reason to stop; returns the exit status.
  int run() {
    for (;;) {
      deliver_due();
      epoll_event events[8];
      const int n = ::epoll_wait(epoll_.fd, events, 8, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == host_tun_.fd) {
          if (!read_packets(host_tun_.fd, to_client_)) return 1;
        } else if (fd == client_tun_.fd) {
          if (!read_packets(client_tun_.fd, to_host_)) return 1;
        } else if (fd == timer_.fd) {
          std::uint64_t expirations = 0;
          (void)!::read(timer_.fd, &expirations, sizeof(expirations));
          if (!connected_once_ && monotonic_now() >= connect_deadline_) {
            std::fprintf(stderr, "nobody connected to the control socket within %d s\n", kConnectSeconds);
            return 1;
          }
        } else if (fd == listener_.fd) {
          accept_connection();
        } else if (fd == connection_.fd) {
          if (!answer_request()) return 0;
        } else if (fd == signals_.fd) {
          return 0;
        }
      }
    }
  }

 private:
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
  }

  void arm_timer(LinkPath::Nanoseconds at) {
    itimerspec when{};
    when.it_value.tv_sec = at / 1'000'000'000;
    when.it_value.tv_nsec = at % 1'000'000'000;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 would disarm
    ::timerfd_settime(timer_.fd, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  // Writes every packet that is due and sets the timer for the next one (or for the time by which
  // the controller must have connected).
  void deliver_due() {
    const LinkPath::Nanoseconds now = monotonic_now();
    auto into = [](int fd) {
      return [fd](const LinkPath::Packet& packet) { return ::write(fd, packet.data(), packet.size()) >= 0; };
    };
    to_client_.deliver_due(now, into(client_tun_.fd));
    to_host_.deliver_due(now, into(host_tun_.fd));
    LinkPath::Nanoseconds wake = std::min(to_client_.next_due().value_or(INT64_MAX),
                                          to_host_.next_due().value_or(INT64_MAX));
    if (!connected_once_) wake = std::min(wake, connect_deadline_);
    if (wake == INT64_MAX) {
      const itimerspec disarmed{};
      ::timerfd_settime(timer_.fd, 0, &disarmed, nullptr);
    } else {
      arm_timer(wake);
    }
  }

  // Reads what the device holds (up to a batch) into `path`; false when the device is gone.
  bool read_packets(int fd, LinkPath& path) {
    for (int i = 0; i < kReadsPerWakeUp; ++i) {
      const ssize_t n = ::read(fd, buffer_, sizeof(buffer_));
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        std::fprintf(stderr, "a device failed (%s): stopping\n", std::strerror(errno));
        return false;
      }
      path.admit(LinkPath::Packet(buffer_, buffer_ + n), monotonic_now());
    }
    return true;
  }

  void accept_connection() {
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (connection_.fd >= 0) {  // one controller at a time
      ::close(fd);
      return;
    }
    connection_.reset(fd);
    connected_once_ = true;
    watch(fd);
  }

  // False when the controller has gone.
  bool answer_request() {
    char request[1024];
    const ssize_t n = ::recv(connection_.fd, request, sizeof(request) - 1, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    const std::string reply = answer(std::string(request, static_cast<std::size_t>(n)));
    (void)!::send(connection_.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    return true;
  }

  std::string answer(const std::string& request) {
    if (request == "stats") {
      return "to_client " + vantrel_test::to_text(to_client_.stats()) + "\nto_host " +
             vantrel_test::to_text(to_host_.stats());
    }
    for (auto [name, path] : {std::pair{"set to_client ", &to_client_}, std::pair{"set to_host ", &to_host_}}) {
      if (request.rfind(name, 0) != 0) continue;
      try {
        path->set_options(vantrel_test::parse_path_options(request.substr(std::strlen(name))));
        return "ok";
      } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
      }
    }
    return "error: unknown request";
  }

  LinkPath to_client_, to_host_;
  Descriptor host_tun_, client_tun_, listener_, connection_, timer_, signals_, epoll_;
  bool connected_once_ = false;
  LinkPath::Nanoseconds connect_deadline_ = 0;
  std::uint8_t buffer_[65536];
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Arguments arguments = parse_arguments(argc, argv);
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const bool realtime = arguments.realtime && make_realtime();
    Forwarder forwarder(arguments);
    std::printf("ready realtime=%s\n", realtime ? "yes" : "no");
    std::fflush(stdout);
    const int status = forwarder.run();
    ::unlink(arguments.control.c_str());
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantrel-link-emulator: %s\n", error.what());
    return 1;
  }
}
