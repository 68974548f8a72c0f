// The sending side of a session's outbound queue, as every producer of the bridge sees it: one
// compact JSON text per message, sent in the order put. The session owns the queue and the socket;
// what is put after its session has ended is dropped, and the producer never learns of it.
#pragma once

#include <functional>
#include <string>

#include "util/json.hpp"

namespace bridge {

struct Outbound {
  // Must not block and must not fail; may be called from any thread.
  std::function<void(std::string text)> put;

  void send(const util::Json& message) const {
    if (put) put(util::compact(message));
  }
  void send(const util::OrderedJson& message) const {
    if (put) put(util::compact(message));
  }
};

}  // namespace bridge
