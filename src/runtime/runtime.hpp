// The async runtime: one Asio thread pool that runs the connection task, sessions, operations and
// the sign-in commands. Blocking calls (SQLite, libgit2, HTTP with its own deadline) run inline on
// its threads, so it is sized for several of them at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace runtime {

struct Runtime {
  explicit Runtime(std::size_t threads) : pool(threads) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::thread_pool pool;
};

// At least eight threads: four running operations never starve the session.
std::shared_ptr<Runtime> make_runtime(std::size_t threads = 8);

boost::asio::any_io_executor executor(Runtime& rt);

// Runs `job` on one of the pool's threads. Exceptions from the job are caught and dropped
// (nothing may escape a pool thread); jobs report failures as values themselves.
void spawn(Runtime& rt, std::function<void()> job);

// Starts `task` as a task of its own on the pool. It is always queued, never begun inline: a
// caller on a pool thread (the session loop on its strand) goes on at once instead of running the
// task's first stretch itself, which would hold the strand until the task first waits. Whatever
// the task throws is dropped; tasks report failures as values.
void spawn_task(Runtime& rt, boost::asio::awaitable<void> task);

// Waits until every job queued so far (and what they queue) has run.
void shutdown(Runtime& rt);

}  // namespace runtime
