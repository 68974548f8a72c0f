// The async runtime: one Asio thread pool that runs the connection task, operations and the
// sign-in commands, and one network thread for the sessions' sockets. Blocking calls (SQLite,
// libgit2, HTTP with its own deadline) run inline on the pool's threads, so it is sized for several
// of them at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace runtime {

struct Runtime {
  explicit Runtime(std::size_t threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::thread_pool pool;
  // One thread of its own: a frame read, the loop's wake-ups and each write's completion follow
  // one another there, where on the pool each would hand over to another thread.
  boost::asio::io_context network{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> network_work;
  std::thread network_thread;
};

// At least eight threads: four running operations never starve the session.
std::shared_ptr<Runtime> make_runtime(std::size_t threads = 8);

boost::asio::any_io_executor executor(Runtime& rt);

// The network thread's executor, for sockets. Nothing that blocks for long belongs on it.
boost::asio::any_io_executor network_executor(Runtime& rt);

// Runs `job` on one of the pool's threads. Exceptions from the job are caught and dropped
// (nothing may escape a pool thread); jobs report failures as values themselves.
void spawn(Runtime& rt, std::function<void()> job);

// Starts `task` as a task of its own on the pool. It is always queued, never begun inline: a
// caller on a pool thread (the session loop on its strand) goes on at once instead of running the
// task's first stretch itself, which would hold the strand until the task first waits. Whatever
// the task throws is dropped; tasks report failures as values.
void spawn_task(Runtime& rt, boost::asio::awaitable<void> task);

// Waits until every job queued so far (and what they queue) has run, then until the network thread
// has nothing left to do.
void shutdown(Runtime& rt);

}  // namespace runtime
