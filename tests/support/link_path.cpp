/*
 * Turns the "key=value" words used on the command line and control socket into path options and
 * figures and back, and runs LinkPath, one direction of an emulated link. `admit` takes each
 * packet through the queue check, its turn on the link, random loss and a drawn delay, then files
 * it in a heap ordered by due time. `next_due` and `deliver_due` drain that heap. The shared state
 * is `link_free_`, the waiting queue, `last_due_` and one seeded generator, so the same seed and
 * the same admits give the same schedule. `now` must never go back between calls.
 */
#include "link_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vantrel_test {
namespace {

constexpr LinkPath::Nanoseconds kNanosecondsPerSecond = 1'000'000'000;

// Words are split on whitespace; a repeated key keeps its last value. Empty text gives an empty
// map, so every option keeps its default.
std::map<std::string, std::string> words(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    const auto eq = word.find('=');
    if (eq == std::string::npos || eq == 0) throw std::invalid_argument("not key=value: " + word);
    values[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return values;
}

double real_number(const std::string& key, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // `text.empty()` is checked because strtod of "" parses nothing yet leaves `end` on the
  // terminator. Infinities and NaN are refused here.
  if (text.empty() || *end != '\0' || !std::isfinite(value)) throw std::invalid_argument(key + ": not a number: " + text);
  return value;
}

std::uint64_t whole_number(const std::string& key, const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull would wrap "-1" to a huge value, so a leading minus is refused. "a=" reaches here
  // with an empty value and is refused too.
  if (text.empty() || *end != '\0' || text[0] == '-') throw std::invalid_argument(key + ": not a whole number: " + text);
  return value;
}

std::string exact(double value) {
  std::ostringstream out;
  // 17 significant digits let any double be read back as the same value, so a loss percentage
  // survives to_text and then parse_path_options unchanged.
  out.precision(17);
  out << value;
  return out.str();
}

}  // namespace

void validate(const PathOptions& o) {
  // Written as `!(x >= 0)` so that a NaN rate or loss also fails.
  if (!(o.megabits_per_second >= 0) || o.delay.count() < 0 || o.jitter.count() < 0 || !(o.loss_percent >= 0) ||
      !(o.loss_percent <= 100)) {
    throw std::invalid_argument("a path needs a rate, delay and jitter of at least 0 and a loss of 0-100 %");
  }
}

std::string to_text(const PathOptions& o) {
  // The rate goes out in whole bits per second, e.g. 2.5 Mbit/s becomes rate_bps=2500000, which
  // parses back to 2.5.
  return "rate_bps=" + std::to_string(std::llround(o.megabits_per_second * 1e6)) +
         " delay_us=" + std::to_string(o.delay.count()) + " jitter_us=" + std::to_string(o.jitter.count()) +
         " reorder=" + (o.reorder ? "1" : "0") + " loss_percent=" + exact(o.loss_percent) +
         " queue_packets=" + std::to_string(o.queue_packets) + " queue_bytes=" + std::to_string(o.queue_bytes);
}

PathOptions parse_path_options(const std::string& text) {
  PathOptions o;
  for (const auto& [key, value] : words(text)) {
    // Keys that are not given keep their PathOptions defaults, e.g. queue_packets stays 100.
    if (key == "rate_bps") o.megabits_per_second = static_cast<double>(whole_number(key, value)) / 1e6;
    else if (key == "delay_us") o.delay = std::chrono::microseconds(whole_number(key, value));
    else if (key == "jitter_us") o.jitter = std::chrono::microseconds(whole_number(key, value));
    else if (key == "reorder") o.reorder = whole_number(key, value) != 0;
    else if (key == "loss_percent") o.loss_percent = real_number(key, value);
    else if (key == "queue_packets") o.queue_packets = static_cast<unsigned>(whole_number(key, value));
    else if (key == "queue_bytes") o.queue_bytes = whole_number(key, value);
    else throw std::invalid_argument("unknown path option " + key);
  }
  validate(o);
  return o;
}

std::string to_text(const PathStats& s) {
  return "arrived=" + std::to_string(s.arrived_packets) + " delivered=" + std::to_string(s.delivered_packets) +
         " delivered_bytes=" + std::to_string(s.delivered_bytes) +
         " queue_dropped=" + std::to_string(s.queue_dropped_packets) + " lost=" + std::to_string(s.lost_packets) +
         " undeliverable=" + std::to_string(s.undeliverable_packets);
}

PathStats parse_path_stats(const std::string& text) {
  PathStats s;
  for (const auto& [key, value] : words(text)) {
    // Every value is parsed before its key is checked, so an unknown key with a bad value reports
    // the number error.
    const std::uint64_t n = whole_number(key, value);
    if (key == "arrived") s.arrived_packets = n;
    else if (key == "delivered") s.delivered_packets = n;
    else if (key == "delivered_bytes") s.delivered_bytes = n;
    else if (key == "queue_dropped") s.queue_dropped_packets = n;
    else if (key == "lost") s.lost_packets = n;
    else if (key == "undeliverable") s.undeliverable_packets = n;
    else throw std::invalid_argument("unknown path figure " + key);
  }
  return s;
}

LinkPath::LinkPath(const PathOptions& options, std::uint64_t seed) : random_(seed) { set_options(options); }

void LinkPath::set_options(const PathOptions& options) {
  validate(options);
  options_ = options;
}

void LinkPath::forget_started(Nanoseconds now) {
  // Start times are queued in non-decreasing order, so once the front has not started, none behind
  // it has.
  while (!waiting_.empty() && waiting_.front().starts <= now) {
    waiting_bytes_ -= waiting_.front().bytes;
    waiting_.pop();
  }
}

bool LinkPath::queue_full(std::uint64_t bytes) const {
  // A limit of 0 turns that check off. The byte check counts the new packet, e.g. with
  // queue_bytes=3000 and 2000 waiting, a 1500-byte packet is dropped.
  return (options_.queue_packets > 0 && waiting_.size() >= options_.queue_packets) ||
         (options_.queue_bytes > 0 && waiting_bytes_ + bytes > options_.queue_bytes);
}

LinkPath::Nanoseconds LinkPath::serialisation(std::uint64_t bytes) const {
  // bits x 1e9 / bits per second, e.g. 1500 bytes at 10 Mbit/s: 12000 x 1e9 / 1e7 = 1,200,000 ns.
  return static_cast<Nanoseconds>(std::llround(static_cast<double>(bytes) * 8 * kNanosecondsPerSecond /
                                               (options_.megabits_per_second * 1e6)));
}

LinkPath::Nanoseconds LinkPath::drawn_delay() {
  const Nanoseconds delay = std::chrono::nanoseconds(options_.delay).count();
  const Nanoseconds jitter = std::chrono::nanoseconds(options_.jitter).count();
  // No draw is taken without jitter, so the generator's sequence depends on the options.
  if (jitter == 0) return delay;
  // Delay 1 ms with jitter 3 ms draws from -2 ms to 4 ms; the negative part is clamped to 0.
  return std::max<Nanoseconds>(0, delay + std::uniform_int_distribution<Nanoseconds>(-jitter, jitter)(random_));
}

void LinkPath::admit(Packet packet, Nanoseconds now) {
  ++stats_.arrived_packets;
  const std::uint64_t bytes = packet.size();
  Nanoseconds sent = now;  // when its last bit is on the wire
  // At rate 0 there is neither a queue nor a serialisation time, which also keeps `serialisation`
  // from dividing by zero.
  if (options_.megabits_per_second > 0) {
    forget_started(now);
    if (queue_full(bytes)) {
      ++stats_.queue_dropped_packets;
      return;
    }
    const Nanoseconds starts = std::max(now, link_free_);
    // A packet that finds the link idle starts at once and never counts against the queue. Example
    // at 1 ms per packet, three packets at t=0: they start at 0, 1 ms and 2 ms, so only the last
    // two wait, and with queue_packets=1 the third is dropped.
    if (starts > now) {
      waiting_.push({starts, bytes});
      waiting_bytes_ += bytes;
    }
    link_free_ = starts + serialisation(bytes);
    sent = link_free_;
  }
  // The loss comes after `link_free_` has moved on, so a lost packet still used its turn on the
  // link. Draws lie in [0, 100), so 100 % loses every packet; at 0 % no draw is taken.
  if (options_.loss_percent > 0 && std::uniform_real_distribution<double>(0, 100)(random_) < options_.loss_percent) {
    ++stats_.lost_packets;
    return;
  }
  Nanoseconds due = sent + drawn_delay();
  // Without reordering a packet is held back to the latest due time so far, so it never overtakes
  // one admitted earlier.
  if (!options_.reorder) due = std::max(due, last_due_);
  last_due_ = std::max(last_due_, due);
  in_flight_.push_back({due, sequence_++, std::move(packet)});
  // LaterFirst orders by "later", which turns the max-heap of push_heap into a min-heap: earliest
  // due on top, ties by arrival sequence.
  std::push_heap(in_flight_.begin(), in_flight_.end(), LaterFirst{});
}

std::optional<LinkPath::Nanoseconds> LinkPath::next_due() const {
  if (in_flight_.empty()) return std::nullopt;
  return in_flight_.front().due;
}

void LinkPath::deliver_due(Nanoseconds now, const std::function<bool(const Packet&)>& deliver) {
  while (!in_flight_.empty() && in_flight_.front().due <= now) {
    std::pop_heap(in_flight_.begin(), in_flight_.end(), LaterFirst{});
    InFlight next = std::move(in_flight_.back());
    in_flight_.pop_back();
    // The packet counts as delivered or undeliverable only by what `deliver` returns; either way
    // it has left the heap.
    if (deliver(next.packet)) {
      ++stats_.delivered_packets;
      stats_.delivered_bytes += next.packet.size();
    } else {
      ++stats_.undeliverable_packets;
    }
  }
}

}  // namespace vantrel_test
