// Thread-pool runtime with its network thread.
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace runtime {

Runtime::Runtime(std::size_t threads)
    : pool(threads), network_work(network.get_executor()), network_thread([this] {
        // A handler that throws must not end the thread: what the sessions queue would never run.
        for (;;) {
          try {
            network.run();
            return;
          } catch (...) {
          }
        }
      }) {}

Runtime::~Runtime() { shutdown(*this); }

std::shared_ptr<Runtime> make_runtime(std::size_t threads) {
  return std::make_shared<Runtime>(threads < 8 ? 8 : threads);
}

boost::asio::any_io_executor executor(Runtime& rt) { return rt.pool.get_executor(); }

boost::asio::any_io_executor network_executor(Runtime& rt) { return rt.network.get_executor(); }

void spawn(Runtime& rt, std::function<void()> job) {
  boost::asio::post(rt.pool, [job = std::move(job)]() {
    try {
      job();
    } catch (...) {
    }
  });
}

void spawn_task(Runtime& rt, boost::asio::awaitable<void> task) {
  boost::asio::post(rt.pool, [executor = executor(rt), task = std::move(task)]() mutable {
    boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
  });
}

void shutdown(Runtime& rt) {
  // The pool first: its tasks await the sessions, which end on the network thread.
  rt.pool.join();
  rt.network_work.reset();
  if (!rt.network_thread.joinable()) return;
  if (rt.network_thread.get_id() == std::this_thread::get_id()) {
    rt.network_thread.detach();  // the last holder let go on the network thread itself
  } else {
    rt.network_thread.join();
  }
}

}  // namespace runtime
