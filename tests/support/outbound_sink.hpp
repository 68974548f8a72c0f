// A stand-in for a session's outbound queue: records every text put on it, in order, and lets a
// test wait for the messages it expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/outbound.hpp"
#include "util/json.hpp"
#include "support/wait.hpp"

namespace test_support {

// The session's queue as the tests see it: every text in the order put.
struct Sink {
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();

  bridge::Outbound outbound() const {
    auto l = log;
    return bridge::Outbound{[l](std::string text) {
      {
        std::lock_guard lock(l->mutex);
        l->texts.push_back(std::move(text));
      }
      l->changed.notify_all();
    }, nullptr};
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(log->mutex);
    return log->texts;
  }
  // The messages naming `operation_id`, as "type" or "type:state".
  std::vector<std::string> sequence(const std::string& operation_id) const {
    std::vector<std::string> out;
    for (const auto& text : texts()) {
      auto m = util::Json::parse(text);
      if (m.value("operation_id", "") != operation_id) continue;
      std::string type = m["type"];
      if (type == "operation_state") type += ":" + m["state"].get<std::string>();
      out.push_back(type);
    }
    return out;
  }
  // Waits until `ready` holds over the texts.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& ready) const {
    std::unique_lock lock(log->mutex);
    return log->changed.wait_for(lock, kEventWait, [&] { return ready(log->texts); });
  }
  std::optional<util::Json> wait_terminal(const std::string& operation_id) const {
    std::optional<util::Json> found;
    wait([&](const std::vector<std::string>& texts) {
      for (const auto& text : texts) {
        auto m = util::Json::parse(text);
        if (m["type"] == "operation_terminal" && m["operation_id"] == operation_id) found = m;
      }
      return found.has_value();
    });
    return found;
  }
  void clear() const {
    std::lock_guard lock(log->mutex);
    log->texts.clear();
  }
};

}  // namespace test_support
