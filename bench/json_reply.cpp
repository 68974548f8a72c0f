// Writing a 1 MB read_file reply: the compact writer against nlohmann's own dump of the same
// value, in turns in one run (target: ratio <= 1.5). The content is source-like text: lines with
// tabs, quotes and backslashes, and some non-ASCII, so both writers meet escapes all through it.
//
//   bench_json_reply [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "timing.hpp"
#include "util/json.hpp"
#include "util/heap.hpp"

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  std::string content;
  for (int i = 0; content.size() < (1u << 20); ++i) {
    content += "\tif (line_" + std::to_string(i) + " == \"caf\xc3\xa9\") { path = \"C:\\\\tmp\\\\x\"; }  // note\n";
  }
  const util::Json reply = {{"type", "result"},
                            {"request_id", "req-1"},
                            {"ok", true},
                            {"result",
                             {{"path", "/home/user/project/src/main.cpp"},
                              {"content", content},
                              {"size", content.size()},
                              {"truncated", false}}}};
  if (util::compact(reply) != reply.dump()) {
    std::fprintf(stderr, "bench: the two writers disagree on this value\n");
    return 1;
  }
  std::size_t sink = 0;
  std::printf("a read_file reply of %zu bytes\n", util::compact(reply).size());
  bench::compare_interleaved(
      "compact writer", "nlohmann dump", rounds, [&] { sink += util::compact(reply).size(); },
      [&] { sink += reply.dump().size(); });
  return sink == 0 ? 1 : 0;
}
