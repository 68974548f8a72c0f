// The sending side of a session's outbound queue, as every producer of the bridge sees it: one
// compact JSON text per message, sent in the order put. The session owns the queue and the socket;
// what is put after its session has ended is dropped, and the producer never learns of it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace bridge {

struct Outbound {
  // Must not block and must not fail; may be called from any thread.
  std::function<void(std::string text)> put;
  // Builds a text and queues it in one step, with nothing else queued in between: a message that
  // reads a state (the answer to a repeated dispatch) is never overtaken by one telling a later
  // state. An empty text queues nothing. Without it, `put` after the build.
  std::function<void(const std::function<std::string()>& build)> put_built;

  void send(const util::Json& message) const {
    if (put) put(util::compact(message));
  }
  void send(const util::OrderedJson& message) const {
    if (put) put(util::compact(message));
  }
  void send_built(const std::function<std::optional<util::OrderedJson>()>& build) const {
    auto text = [&build]() -> std::string {
      auto message = build();
      return message ? util::compact(*message) : std::string();
    };
    if (put_built) {
      put_built(text);
    } else if (put) {
      if (auto built = text(); !built.empty()) put(std::move(built));
    }
  }
};

}  // namespace bridge
