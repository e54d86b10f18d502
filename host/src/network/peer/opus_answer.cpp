/*
 * Rewrites an SDP answer so that every Opus payload type carries a fixed set of fmtp parameters.
 * tune_opus_answer splits the text into lines, keeping each line's own ending. It collects the
 * payload types whose rtpmap encoding is opus in any case, then rebuilds the text. An Opus rtpmap
 * with no fmtp line anywhere gets a new one right after it. Existing fmtp lines of those payloads
 * are rebuilt by tuned_fmtp, which keeps unrelated parameters in order and appends the wanted
 * ones.
 */
#include "network/peer/opus_answer.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace vantrel_host::network {
namespace {

// Byte-wise, ASCII case-insensitive comparison; the cast to unsigned char keeps tolower defined
// for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The payload type of "a=rtpmap:111 opus/48000/2", or nothing.
std::optional<std::string> opus_payload(std::string_view line) {
  constexpr std::string_view kPrefix = "a=rtpmap:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  const auto space = line.find(' ');
  // Rejects a line with no space and one whose payload type is empty, e.g. "a=rtpmap: opus/48000".
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view encoding = line.substr(space + 1);
  const auto slash = encoding.find('/');
  // substr(0, npos) takes the whole encoding when there is no slash, so a bare "opus" matches too,
  // as does "OPUS/48000/2".
  if (!iequals(encoding.substr(0, slash), "opus")) return std::nullopt;
  // The payload type stays text, so "111" and "0111" count as different payloads.
  return std::string(line.substr(0, space));
}

// "a=fmtp:111 minptime=10;useinbandfec=1" with the parameters set, keeping the others in order.
std::string tuned_fmtp(std::string_view payload, std::string_view parameters,
                       const std::vector<std::pair<std::string, std::string>>& wanted) {
  std::vector<std::pair<std::string, std::string>> kept;
  std::size_t start = 0;
  // The `<=` lets an item after the last ';' be read, and an empty parameter string loops once and
  // yields only an empty item, which is skipped; start = end + 1 then passes the size and ends the
  // loop.
  while (start <= parameters.size()) {
    auto end = parameters.find(';', start);
    if (end == std::string_view::npos) end = parameters.size();
    std::string_view item = parameters.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (!item.empty()) {
      const auto equals = item.find('=');
      std::string key(item.substr(0, equals));
      std::string value = equals == std::string_view::npos ? std::string() : std::string(item.substr(equals + 1));
      // Existing parameters whose key matches a wanted one in any case are dropped. For example,
      // "useinbandfec=0;minptime=10" becomes
      // "minptime=10;stereo=1;sprop-stereo=1;maxaveragebitrate=...;useinbandfec=1;usedtx=0".
      const bool replaced = std::any_of(wanted.begin(), wanted.end(),
                                        [&](const auto& w) { return iequals(w.first, key); });
      if (!replaced) kept.emplace_back(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  std::string line = fmt::format("a=fmtp:{} ", payload);
  bool first = true;
  auto append = [&](const std::string& key, const std::string& value) {
    if (!first) line += ';';
    first = false;
    line += key;
    // A kept flag without '=' is written back bare.
    if (!value.empty()) line += '=' + value;
  };
  for (const auto& [key, value] : kept) append(key, value);
  for (const auto& [key, value] : wanted) append(key, value);
  return line;
}

}  // namespace

std::string tune_opus_answer(std::string_view sdp, const OpusAnswerSettings& settings) {
  // Split into lines, remembering each line's end.
  struct Line {
    std::string text;
    std::string end;
  };
  std::vector<Line> lines;
  // Example: "a\r\nb" yields {"a", "\r\n"} and {"b", ""}, so joining text and end restores the
  // input exactly.
  for (std::size_t start = 0; start < sdp.size();) {
    auto newline = sdp.find('\n', start);
    std::size_t stop = newline == std::string_view::npos ? sdp.size() : newline;
    std::string_view text = sdp.substr(start, stop - start);
    std::string end = newline == std::string_view::npos ? "" : "\n";
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
      end = "\r" + end;
    }
    lines.push_back({std::string(text), std::move(end)});
    start = newline == std::string_view::npos ? sdp.size() : newline + 1;
  }

  std::set<std::string> opus;
  for (const auto& line : lines) {
    if (auto payload = opus_payload(line.text)) opus.insert(*payload);
  }
  // With no Opus payload the answer is returned as an unchanged copy.
  if (opus.empty()) return std::string(sdp);

  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"stereo", "1"},
      {"sprop-stereo", "1"},
      {"maxaveragebitrate", std::to_string(settings.bitrate_bps)},
      {"useinbandfec", "1"},
      {"usedtx", "0"},
  };
  std::string result;
  for (const auto& line : lines) {
    if (auto payload = opus_payload(line.text)) {
      // A missing a=fmtp line goes right after its a=rtpmap; an existing one is rewritten below.
      const std::string prefix = "a=fmtp:" + *payload + " ";
      // The search covers the whole answer, so an fmtp line before or after the rtpmap both count
      // as present.
      const bool has_fmtp = std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
        return l.text.starts_with(prefix);
      });
      if (has_fmtp) {
        result += line.text + line.end;
      } else {
        // If the rtpmap is the last line and has no ending, "\r\n" separates it from the inserted
        // fmtp line. That line then takes the empty ending, so the output still ends without a
        // newline, as the input did.
        result += line.text + (line.end.empty() ? "\r\n" : line.end) + tuned_fmtp(*payload, "", wanted) + line.end;
      }
      continue;
    }
    if (line.text.starts_with("a=fmtp:")) {
      // 7 is the length of "a=fmtp:".
      const std::string_view rest = std::string_view(line.text).substr(7);
      const auto space = rest.find(' ');
      const std::string payload(rest.substr(0, space));
      if (opus.contains(payload)) {
        // "a=fmtp:111" with no parameters becomes a line with only the wanted ones.
        const std::string_view parameters = space == std::string_view::npos ? "" : rest.substr(space + 1);
        result += tuned_fmtp(payload, parameters, wanted) + line.end;
        continue;
      }
    }
    result += line.text + line.end;
  }
  return result;
}

}  // namespace vantrel_host::network
