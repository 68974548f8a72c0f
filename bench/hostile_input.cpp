// Input built to be slow: the strict reader on a Worker answer of 96,000 distinct keys, the
// positions reader on a stored document deep in long keys, secret masking of 1 MB and 2 MB of
// markers. Each runs beside a baseline doing the same work on the same text, the two alternating
// round by round; prints the medians, their spread and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "timing.hpp"
#include "harness/redaction.hpp"
#include "util/json.hpp"
#include "util/heap.hpp"

namespace {

// {"k0000":0,"k0001":1,...}: 96,000 distinct keys, under the 1 MiB message cap.
std::string many_keys() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text = "{";
  for (std::size_t i = 0; i < 96'000; ++i) {
    std::string key = "k0000";
    for (std::size_t pos = 4, n = i; pos >= 1; --pos, n /= 36) key[pos] = kDigits[n % 36];
    if (i) text += ',';
    text += '"' + key + "\":" + std::to_string(i % 10);
  }
  return text + "}";
}

// About 140 KB: 100 objects nested under keys of 1,000 bytes, then 20,000 array elements.
std::string deep_in_long_keys() {
  const std::string key(1000, 'k');
  std::string text;
  for (int d = 0; d < 100; ++d) text += "{\"" + key + "\":";
  text += '[';
  for (int i = 0; i < 20'000; ++i) text += i ? ",0" : "0";
  return text + "]" + std::string(100, '}');
}

// Every marker with a short value, one after the other, to `bytes`.
std::string repeated_markers(std::size_t bytes) {
  static constexpr std::string_view kUnit =
      "ghp_a github_pat_b sk-c xoxb-d xoxp-e sq0csp-f access_token=g&api_key=h;apikey=i,secret=j "
      "password=k passwd=l Bearer m Basic n\n";
  std::string text;
  while (text.size() < bytes) text += kUnit;
  return text;
}

constexpr std::array<std::string_view, 14> kMarkers = {
    "ghp_",          "github_pat_", "sk-",     "xoxb-",  "xoxp-",     "sq0csp-",  "access_token=",
    "api_key=",      "apikey=",     "secret=", "password=", "passwd=", "Bearer ",  "Basic "};

// The plain linear form of the same passes: each marker found and replaced in one copy of the
// text (two buffers taking turns), without the value rule.
std::string replace_markers(std::string text) {
  std::string out;
  for (std::string_view marker : kMarkers) {
    out.clear();
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(marker, from)) != std::string::npos; from = at + marker.size()) {
      out.append(text, from, at - from);
      out += harness::events::kRedactedMarker;
    }
    out.append(text, from);
    text.swap(out);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  const std::string keys = many_keys();
  std::printf("answer of 96,000 keys: %zu bytes\n", keys.size());
  bench::compare_interleaved("strict reader (parse_strict)", "nlohmann::json::parse", rounds,
          [&] { benchmark::DoNotOptimize(util::parse_strict(keys)); },
          [&] { benchmark::DoNotOptimize(nlohmann::json::parse(keys)); });

  const std::string deep = deep_in_long_keys();
  std::printf("stored document deep in long keys: %zu bytes\n", deep.size());
  bench::compare_interleaved("positions reader (parse_document)", "nlohmann::json::parse", rounds,
          [&] { benchmark::DoNotOptimize(util::parse_document(deep, util::DuplicateKeys::kRecord)); },
          [&] { benchmark::DoNotOptimize(nlohmann::json::parse(deep)); });

  for (std::size_t mb : {1, 2}) {
    const std::string text = repeated_markers(mb << 20);
    std::printf("repeated markers: %zu bytes\n", text.size());
    bench::compare_interleaved(mb == 1 ? "masking 1 MB" : "masking 2 MB", "plain marker replacement", rounds,
            [&] { benchmark::DoNotOptimize(harness::events::redact_sensitive_content(text)); },
            [&] { benchmark::DoNotOptimize(replace_markers(text)); });
  }
  return 0;
}
