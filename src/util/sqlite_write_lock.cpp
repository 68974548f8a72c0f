// The per-file write lock: a ticket lock, and the process-wide table of locks by file name.
#include "util/sqlite_write_lock.hpp"

#include <unordered_map>

namespace sqlite {

void FileWriteLock::lock() {
  std::unique_lock<std::mutex> held(mutex);
  const auto me = std::this_thread::get_id();
  if (depth > 0 && owner == me) {
    ++depth;
    return;
  }
  const std::uint64_t ticket = next_ticket++;
  turn.wait(held, [&] { return serving == ticket; });
  owner = me;
  depth = 1;
}

void FileWriteLock::unlock() {
  std::lock_guard<std::mutex> held(mutex);
  if (--depth > 0) return;
  owner = std::thread::id();
  ++serving;
  // Every waiter checks its own ticket; only the next one proceeds.
  turn.notify_all();
}

std::shared_ptr<FileWriteLock> file_write_lock(const std::string& path) {
  static std::mutex table_mutex;
  static std::unordered_map<std::string, std::weak_ptr<FileWriteLock>> table;
  std::lock_guard<std::mutex> held(table_mutex);
  auto& slot = table[path];
  if (auto existing = slot.lock()) return existing;
  auto made = std::make_shared<FileWriteLock>();
  slot = made;
  // Files nobody uses any more drop out now and then, so the table stays as small as the set in use.
  if (table.size() > 64) std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  return made;
}

WriteGuard lock_writes(sqlite3* db) {
  if (db == nullptr) return {};
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return {};
  auto lock = file_write_lock(name);
  lock->lock();
  return WriteGuard(std::move(lock));
}

}  // namespace sqlite
