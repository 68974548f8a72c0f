// Group flushing on real files: who waits, what one flush covers, and a failure that stays.
#include "util/group_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using namespace util::group_flush;

// Drives group flushing with real descriptors: noting a write yields a ticket, and the ticket is
// then flushed by the calling thread or handed to a background flush with a callback. Flush counts
// show how many tickets one flush covered, and a pipe provokes a lasting failure. The tests attach
// a descriptor before noting writes, except the last, which shows what happens without one.
int open_file(const test_support::TempDir& dir) {
  const int fd = ::open(dir.file("log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(GroupFlush, OneFlushCoversEveryWriteNotedBeforeIt) {
  test_support::TempDir dir;
  GroupFlush flush;
  attach(flush, open_file(dir));
  const auto first = note_written(flush);
  note_written(flush);
  const auto third = note_written(flush);
  ASSERT_TRUE(flush_through(flush, first));
  EXPECT_EQ(flushes_done(flush), 1u);
  // The second and third were noted before that flush began: they are on disk already.
  ASSERT_TRUE(flush_through(flush, third));
  EXPECT_EQ(flushes_done(flush), 1u);
  const auto fourth = note_written(flush);
  ASSERT_TRUE(flush_through(flush, fourth));
  EXPECT_EQ(flushes_done(flush), 2u);
}

TEST(GroupFlush, WritersOnManyThreadsEachReturnOnlyWhenTheirWriteIsCovered) {
  test_support::TempDir dir;
  GroupFlush flush;
  const int fd = open_file(dir);
  attach(flush, fd);
  std::vector<std::thread> writers;
  std::vector<int> covered(16, 0);
  for (int w = 0; w < 16; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        // A failed ASSERT inside the lambda returns only from that lambda, so the writer stops
        // early and its count stays below 20.
        ASSERT_EQ(::write(fd, "x", 1), 1);
        const auto ticket = note_written(flush);
        ASSERT_TRUE(flush_through(flush, ticket));
        // Other writers may be advancing durable at this moment, so it is read under the flush's
        // own mutex. It may already be past this ticket, hence the >= below.
        std::lock_guard lock(flush.mutex);
        if (flush.durable >= ticket) ++covered[w];
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (int count : covered) EXPECT_EQ(count, 20);
}

TEST(GroupFlush, AFailedFlushFailsEveryLaterOne) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[1]);
  GroupFlush flush;
  attach(flush, pipe_ends[0]);  // a pipe cannot be flushed
  const auto ticket = note_written(flush);
  auto failed = flush_through(flush, ticket);
  ASSERT_FALSE(failed);
  // Syncing a pipe fails with EINVAL, whose system text ends the message.
  EXPECT_EQ(failed.error(), "flush failed: Invalid argument");
  // Even a write the failed flush was not meant to cover gets no promise any more.
  auto later = flush_through(flush, 0);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), failed.error());
}

TEST(GroupFlush, ABackgroundFlushCallsBackOnceTheTicketIsOnDiskAndAHoldKeepsItBack) {
  test_support::TempDir dir;
  auto flush = std::make_shared<GroupFlush>();
  attach(*flush, open_file(dir));
  EXPECT_FALSE(flush_in_background(flush, 0, [] {}));  // nothing written: nothing to wait for
  // The hold must come before the requests, or the flusher could finish before the pending state
  // is checked.
  hold(*flush);
  const auto ticket = note_written(*flush);
  EXPECT_EQ(standing(*flush, ticket), Standing::pending);
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  // Runs outside this thread and refers to locals by reference, so the test has to wait for both
  // calls before it returns.
  auto done = [&] {
    std::lock_guard lock(mutex);
    ++calls;
    called.notify_all();
  };
  ASSERT_TRUE(flush_in_background(flush, ticket, done));
  ASSERT_TRUE(flush_in_background(flush, ticket, done));  // each request is answered
  {
    // Held: the flusher cannot begin (a wait for an event that must not happen is bounded).
    std::unique_lock lock(mutex);
    // On a timeout wait_for returns the predicate's value, so false means that calls was still 0
    // after the full 100 ms.
    EXPECT_FALSE(called.wait_for(lock, std::chrono::milliseconds(100), [&] { return calls > 0; }));
  }
  EXPECT_EQ(standing(*flush, ticket), Standing::pending);
  release(*flush);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 2; }));
  }
  EXPECT_EQ(standing(*flush, ticket), Standing::durable);
  // Both requests named the same ticket, so a single flush answered them.
  EXPECT_EQ(flushes_done(*flush), 1u);
  EXPECT_FALSE(flush_in_background(flush, ticket, done));
}

TEST(GroupFlush, ABackgroundRequestIsAnsweredAlsoWhenTheFlushFails) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[1]);
  auto flush = std::make_shared<GroupFlush>();
  attach(*flush, pipe_ends[0]);
  const auto ticket = note_written(*flush);
  std::promise<void> answered;
  // set_value throws when called a second time, so this callback relies on being run once.
  ASSERT_TRUE(flush_in_background(flush, ticket, [&] { answered.set_value(); }));
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::string failure;
  EXPECT_EQ(standing(*flush, ticket, &failure), Standing::failed);
  EXPECT_EQ(failure, "flush failed: Invalid argument");
}

TEST(GroupFlush, WithoutAFileThereIsNothingToWaitFor) {
  GroupFlush flush;
  const auto ticket = note_written(flush);
  EXPECT_TRUE(flush_through(flush, ticket));
  EXPECT_EQ(flushes_done(flush), 0u);
}

}  // namespace
