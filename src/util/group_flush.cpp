// Group flushing: one flush at a time, each covering every write noted before it began.
#include "util/group_flush.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Result<void> flush_through(GroupFlush& flush, std::uint64_t ticket) {
  std::unique_lock lock(flush.mutex);
  for (;;) {
    if (flush.failure) return fail(*flush.failure);
    if (flush.fd < 0 || flush.durable >= ticket) return ok();
    if (!flush.flushing) break;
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

}  // namespace util::group_flush
