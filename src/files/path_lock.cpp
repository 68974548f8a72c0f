// A table of per-path mutexes; an entry lives while someone holds or waits for it.
#include "files/path_lock.hpp"

#include <map>
#include <mutex>

#include "util/paths.hpp"

namespace mutation {

// The key is kept here so that release can find the table slot from the entry alone.
struct PathLockEntry {
  std::string key;
  std::mutex mutex;
};

namespace {

// `mutex` guards only the map, not the paths. Weak pointers let an entry die with its last holder
// or waiter.
struct Table {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<PathLockEntry>, std::less<>> entries;
};

Table& table() {
  static Table t;
  return t;
}

// The key is copied because reset() may destroy the entry. The reset happens under the table
// mutex, so lock_path cannot pick up the entry between the expiry test and the erase. A waiter
// owns a share, which keeps the slot in place.
void release(std::shared_ptr<PathLockEntry>& entry) {
  if (!entry) return;
  entry->mutex.unlock();
  Table& t = table();
  std::lock_guard guard(t.mutex);
  const std::string key = entry->key;
  entry.reset();
  // The last holder or waiter gone: the entry goes with it.
  if (auto it = t.entries.find(key); it != t.entries.end() && it->second.expired()) t.entries.erase(it);
}

}  // namespace

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  // Without this test a self-move would give up the lock it holds.
  if (this != &other) {
    release(entry);
    entry = std::move(other.entry);
  }
  return *this;
}

PathLock::~PathLock() { release(entry); }

PathLock lock_path(std::string_view canonical_path) {
  std::shared_ptr<PathLockEntry> entry;
  {
    Table& t = table();
    std::lock_guard guard(t.mutex);
    auto it = t.entries.find(canonical_path);
    if (it != t.entries.end()) entry = it->second.lock();
    if (!entry) {
      entry = std::make_shared<PathLockEntry>();
      entry->key = std::string(canonical_path);
      t.entries.insert_or_assign(entry->key, entry);
    }
  }
  // Waits with the table mutex already freed; otherwise one busy path would block lock_path for
  // all others. The mutex is not recursive, so a thread must not ask for a path it already holds.
  entry->mutex.lock();
  PathLock out;
  out.entry = std::move(entry);
  return out;
}

std::string lock_key(std::string_view requested) {
  if (auto canonical = util::paths::canonicalize(requested)) return *canonical;
  auto parent = util::paths::parent(requested);
  auto name = util::paths::file_name(requested);
  if (parent && name)
    if (auto canonical_parent = util::paths::canonicalize(*parent)) return util::paths::join(*canonical_parent, *name);
  return std::string(requested);
}

}  // namespace mutation
