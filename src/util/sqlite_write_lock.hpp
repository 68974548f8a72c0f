// One fair lock per database file for the write transactions of every connection of this process.
// SQLite's busy handler retries by sleeping, so two busy connections in one process can starve each
// other for the whole busy timeout; taking turns here first means SQLite's own locking (and its busy
// timeout) only ever meets other processes.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sqlite {

// First come, first served. The thread that holds it may take it again (a nested transaction
// helper, or a second connection on the same thread, which then meets SQLite's busy timeout
// instead of waiting for itself for ever).
struct FileWriteLock {
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  std::thread::id owner;
  int depth = 0;

  void lock();
  void unlock();
};

// The lock of the file at `path` (SQLite's full name of it, symbolic links resolved), shared by
// every caller in the process while any of them keeps it.
std::shared_ptr<FileWriteLock> file_write_lock(const std::string& path);

// Holds the write lock of a connection's main database file until it is released or destroyed.
// Empty for a database without a file (in memory, temporary): nobody else can reach it.
struct WriteGuard {
  std::shared_ptr<FileWriteLock> lock;

  WriteGuard() = default;
  explicit WriteGuard(std::shared_ptr<FileWriteLock> held) : lock(std::move(held)) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard(WriteGuard&& other) noexcept = default;
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock = std::move(other.lock);
    }
    return *this;
  }
  ~WriteGuard() { release(); }

  void release() noexcept {
    if (lock) lock->unlock();
    lock.reset();
  }
};

// Waits for this process's turn to write to the connection's main database file.
WriteGuard lock_writes(sqlite3* db);

}  // namespace sqlite
