// Group flushing of one file that several writers append to: each writer writes without waiting
// for the disk, notes its write, and then waits until the file is flushed past it. One flush
// serves every write noted before it began, so writers that arrive together share it. A caller
// that must not wait (a session loop) asks for a flush in the background and is called back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace util::group_flush {

struct GroupFlush {
  int fd = -1;  // the file to flush; without one every flush is done at once
  std::mutex mutex;
  std::condition_variable flushed;
  std::uint64_t written = 0;  // writes noted so far
  std::uint64_t durable = 0;  // writes a finished flush covers
  bool flushing = false;
  std::uint64_t flushes = 0;  // flushes that succeeded
  // A failed flush stays failed: after one, the kernel may have dropped what it could not write,
  // and a later flush that succeeds proves nothing about it.
  std::optional<std::string> failure;
  // While held (tests only), no flush begins: writers and background requests wait.
  bool held = false;

  // Background flushes: requested tickets with their callbacks, served by one thread that runs
  // while requests come (and a little after), holding the record alive meanwhile.
  struct Request {
    std::uint64_t ticket = 0;
    std::function<void()> done;
  };
  std::vector<Request> requests;
  std::condition_variable requested;
  bool serving = false;

  GroupFlush() = default;
  GroupFlush(const GroupFlush&) = delete;
  GroupFlush& operator=(const GroupFlush&) = delete;
  ~GroupFlush();
};

// Takes `fd` (closed with the record).
void attach(GroupFlush& flush, int fd);
bool attached(const GroupFlush& flush);

// Notes a write that has reached the file; the answer is its ticket.
std::uint64_t note_written(GroupFlush& flush);

// The ticket of the latest write noted: what a reader has seen.
std::uint64_t latest(GroupFlush& flush);

// How many flushes succeeded so far.
std::uint64_t flushes_done(GroupFlush& flush);

// Returns once every write up to `ticket` is on disk, or with the flush's failure.
Result<void> flush_through(GroupFlush& flush, std::uint64_t ticket);

// Where a ticket stands now, without waiting: on disk (ok), not yet (pending), or never (the
// flush's failure).
enum class Standing { durable, pending, failed };
Standing standing(GroupFlush& flush, std::uint64_t ticket, std::string* failure = nullptr);

// Has the writes up to `ticket` flushed on a thread of the flush's own and then calls `done` there
// (never from inside this call, and also when the flush failed). False, with nothing requested,
// when the ticket needs no flush (on disk already, or failed).
bool flush_in_background(const std::shared_ptr<GroupFlush>& flush, std::uint64_t ticket, std::function<void()> done);

// Tests: while held no flush begins, so a test can hold back what waits for the disk.
void hold(GroupFlush& flush);
void release(GroupFlush& flush);

}  // namespace util::group_flush
