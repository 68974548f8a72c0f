// build_context over workspaces that hold 1,000, 10,000 and 100,000 journal events and as many
// active memories. The pack reads bounded pages (100 events, 100 memories), so its cost must not
// follow the size of the tables: the 100,000 workspace is measured in turns with the 1,000 one
// (the baseline doing the same work on small tables) and the ratio printed; the target is under 3x.
// Peak memory: for each size a fresh process opens the store and builds 20 packs; its peak resident
// size is printed beside that of a process that only opens the store.
//
//   bench_context_pack [rounds, default 15]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness/knowledge/context_pack.hpp"
#include "harness/store.hpp"
#include "harness/tasks.hpp"
#include "timing.hpp"
#include "util/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace cb = harness::context_builder;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// A git repository with one commit, registered, with a task in progress and `n` events and
// active memories written in one transaction.
std::string make_workspace(harness::HarnessStore& store, const fs::path& dir, int n, const std::vector<std::string>& roots) {
  fs::create_directories(dir);
  const std::string q = "'" + dir.string() + "'";
  must(std::system(("git -C " + q + " init -q -b main && echo '# Readme' > " + q + "/README.md && git -C " + q +
                    " -c user.email=b@e -c user.name=b add README.md && git -C " + q +
                    " -c user.email=b@e -c user.name=b commit -q -m init")
                       .c_str()) == 0,
       "git");
  return store.with_connection([&](sqlite3* db) {
    auto ws = harness::workspace::register_or_update_workspace(db, fs::canonical(dir).string(), std::nullopt, roots);
    must(ws.has_value(), "register");
    auto task = harness::tasks::start_task(db, ws->workspace_id, "Bench", "Measure the pack", {}, roots, false);
    must(task.has_value(), "task");
    must(sqlite::exec(db, "BEGIN").has_value(), "begin");
    auto ev = sqlite::prepare(db,
                              "INSERT INTO events (event_id, workspace_id, task_id, timestamp, kind, tool_name, status, "
                              "target_refs_json, duration_ms, summary, redaction_json) VALUES (?1, ?2, ?3, '1', 'read', "
                              "'read_file', 'succeeded', '[]', 0, ?4, '{\"applied\":false}')");
    auto mem = sqlite::prepare(db,
                               "INSERT INTO memories (memory_id, workspace_id, category, key, content, tags_json, "
                               "confidence, provenance_json, lifecycle_state, is_active, created_at, updated_at) VALUES "
                               "(?1, ?2, 'convention', ?3, ?4, '[\"bench\"]', 0.5, '{}', 'active', 1, '1', '1')");
    must(ev.has_value() && mem.has_value(), "prepare");
    for (int i = 0; i < n; ++i) {
      const std::string id = std::to_string(n) + "_" + std::to_string(i);
      must(ev->bind(1, "evt_" + id) && ev->bind(2, ws->workspace_id) && ev->bind(3, task->task_id) &&
               ev->bind(4, "read file " + id) && ev->step() && ev->reset(),
           "event");
      must(mem->bind(1, "mem_" + id) && mem->bind(2, ws->workspace_id) && mem->bind(3, "key-" + id) &&
               mem->bind(4, "content of memory " + id) && mem->step() && mem->reset(),
           "memory");
    }
    must(sqlite::exec(db, "COMMIT").has_value(), "commit");
    return ws->workspace_id;
  });
}

void build_pack(const harness::HarnessStore& store, const std::string& id, const std::vector<std::string>& roots) {
  cb::BuildContextRequest request;
  request.workspace_id = id;
  request.query = "memory";
  auto pack = store.build_context(request, roots);
  must(pack.has_value(), pack ? "" : pack.error());
}

constexpr int kPeakBuilds = 20;

// The high-water mark of this process's resident size, in KiB ("VmHWM" of /proc/self/status).
long own_peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The child: opens the store, builds `builds` packs of one workspace and prints its peak.
int measure_child(const std::string& db, const std::string& root, const std::string& id, int builds) {
  auto opened = harness::HarnessStore::open(db);
  must(opened.has_value(), "open");
  for (int i = 0; i < builds; ++i) build_pack(**opened, id, {root});
  std::printf("%ld\n", own_peak_kib());
  return 0;
}

// The peak resident size of a fresh process doing `builds` builds, in KiB. The child reads its own
// high-water mark: exec gives it a fresh address space, so nothing of this process counts.
long child_peak_kib(const std::string& db, const std::string& root, const std::string& id, int builds) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + exe + "' --child '" + db + "' '" + root + "' " + id + " " + std::to_string(builds);
  FILE* child = popen(command.c_str(), "r");
  must(child != nullptr, "spawn");
  long kib = -1;
  must(std::fscanf(child, "%ld", &kib) == 1, "child output");
  must(pclose(child) == 0, "child");
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return measure_child(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const fs::path base = fs::temp_directory_path() / ("vorlanthe-bench-context-" + std::to_string(getpid()));
  fs::create_directories(base / "roots");
  const std::vector<std::string> roots = {fs::canonical(base / "roots").string()};
  auto opened = harness::HarnessStore::open((base / "harness.db").string());
  must(opened.has_value(), "open");
  auto& store = **opened;

  const int sizes[] = {1000, 10000, 100000};
  std::vector<std::string> ids;
  for (int n : sizes) ids.push_back(make_workspace(store, base / "roots" / ("ws" + std::to_string(n)), n, roots));

  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string name = "build_context, " + std::to_string(sizes[i]) + " events and memories";
    bench::compare_interleaved(name.c_str(), "build_context, 1000 (baseline)", rounds,
                               [&] { build_pack(store, ids[i], roots); }, [&] { build_pack(store, ids[0], roots); });
  }
  const std::string db = (base / "harness.db").string();
  std::printf("peak resident, store opened and no pack built: %ld KiB\n", child_peak_kib(db, roots[0], ids[0], 0));
  for (std::size_t i = 0; i < ids.size(); ++i)
    std::printf("peak resident, %d packs of the %d workspace: %ld KiB\n", kPeakBuilds, sizes[i],
                child_peak_kib(db, roots[0], ids[i], kPeakBuilds));
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
