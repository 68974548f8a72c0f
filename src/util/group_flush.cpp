// Group flushing: one flush at a time, each covering every write noted before it began.
#include "util/group_flush.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace util::group_flush {

GroupFlush::~GroupFlush() {
  if (fd >= 0) ::close(fd);
}

void attach(GroupFlush& flush, int fd) {
  std::lock_guard lock(flush.mutex);
  if (flush.fd >= 0) ::close(flush.fd);
  flush.fd = fd;
}

bool attached(const GroupFlush& flush) { return flush.fd >= 0; }

std::uint64_t note_written(GroupFlush& flush) {
  std::lock_guard lock(flush.mutex);
  return ++flush.written;
}

std::uint64_t latest(GroupFlush& flush) {
  std::lock_guard lock(flush.mutex);
  return flush.written;
}

std::uint64_t flushes_done(GroupFlush& flush) {
  std::lock_guard lock(flush.mutex);
  return flush.flushes;
}

namespace {

Standing standing_locked(const GroupFlush& flush, std::uint64_t ticket) {
  if (flush.failure) return Standing::failed;
  if (flush.fd < 0 || flush.durable >= ticket) return Standing::durable;
  return Standing::pending;
}

}  // namespace

Result<void> flush_through(GroupFlush& flush, std::uint64_t ticket) {
  std::unique_lock lock(flush.mutex);
  for (;;) {
    if (flush.failure) return fail(*flush.failure);
    if (flush.fd < 0 || flush.durable >= ticket) return ok();
    if (!flush.flushing && !flush.held) break;
    flush.flushed.wait(lock);
  }
  // Every write noted so far has reached the file, so this flush covers them all.
  flush.flushing = true;
  const std::uint64_t covered = flush.written;
  const int fd = flush.fd;
  lock.unlock();
  int rc = 0;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  const int error = errno;
  lock.lock();
  flush.flushing = false;
  if (rc == 0) {
    if (covered > flush.durable) flush.durable = covered;
    ++flush.flushes;
  } else {
    flush.failure = std::string("flush failed: ") + std::strerror(error);
  }
  flush.flushed.notify_all();
  if (flush.failure) return fail(*flush.failure);
  return ok();
}

Standing standing(GroupFlush& flush, std::uint64_t ticket, std::string* failure) {
  std::lock_guard lock(flush.mutex);
  const Standing now = standing_locked(flush, ticket);
  if (now == Standing::failed && failure != nullptr) *failure = *flush.failure;
  return now;
}

namespace {

// How long the flusher stays for more requests before its thread ends.
constexpr auto kLinger = std::chrono::milliseconds(50);

// The flusher: flushes through the highest ticket asked for, then calls back every request the
// flush covered (or all of them after a failure). Its reference is the last thing it lets go.
void serve_requests(std::shared_ptr<GroupFlush> flush) {
  std::unique_lock lock(flush->mutex);
  for (;;) {
    if (flush->requests.empty() &&
        !flush->requested.wait_for(lock, kLinger, [&flush] { return !flush->requests.empty(); })) {
      flush->serving = false;
      break;
    }
    std::uint64_t highest = 0;
    for (const auto& r : flush->requests) highest = std::max(highest, r.ticket);
    lock.unlock();
    (void)flush_through(*flush, highest);
    lock.lock();
    std::vector<std::function<void()>> answered;
    auto& requests = flush->requests;
    for (auto it = requests.begin(); it != requests.end();) {
      if (standing_locked(*flush, it->ticket) != Standing::pending) {
        answered.push_back(std::move(it->done));
        it = requests.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& done : answered) {
      if (done) done();
    }
    answered.clear();  // what the callbacks hold goes before the lock is taken again
    lock.lock();
  }
  lock.unlock();
  flush.reset();
}

}  // namespace

bool flush_in_background(const std::shared_ptr<GroupFlush>& flush, std::uint64_t ticket, std::function<void()> done) {
  bool start = false;
  {
    std::lock_guard lock(flush->mutex);
    if (standing_locked(*flush, ticket) != Standing::pending) return false;
    flush->requests.push_back({ticket, std::move(done)});
    start = !std::exchange(flush->serving, true);
  }
  if (start) std::thread(serve_requests, flush).detach();
  else flush->requested.notify_one();
  return true;
}

void hold(GroupFlush& flush) {
  std::lock_guard lock(flush.mutex);
  flush.held = true;
}

void release(GroupFlush& flush) {
  {
    std::lock_guard lock(flush.mutex);
    flush.held = false;
  }
  flush.flushed.notify_all();
}

}  // namespace util::group_flush
