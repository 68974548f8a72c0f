// An emitter that records every event the core pushes, for tests to inspect.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui_port.hpp"

namespace test_support {

struct RecordedEvent {
  std::string event;
  std::string payload;
};

struct RecordingEmitter {
  // Held by shared pointer, so copies of the recorder and the emitters it hands out all use one
  // log.
  struct Log {
    std::mutex mutex;
    std::vector<RecordedEvent> events;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();

  ui_port::Emitter emitter() const {
    // The callback captures the log, not this, so an emitter may outlive the recorder.
    auto shared = log;
    return ui_port::Emitter{[shared](const std::string& event, const std::string& payload) {
      std::lock_guard lock(shared->mutex);
      shared->events.push_back({event, payload});
    }};
  }

  // Answers a copy, so a test can walk it while other threads still emit.
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(log->mutex);
    return log->events;
  }

  // Takes no lock itself: events() does, and the mutex is not recursive.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.event);
    return out;
  }

  void clear() const {
    std::lock_guard lock(log->mutex);
    log->events.clear();
  }
};

}  // namespace test_support
