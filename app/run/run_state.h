#pragma once
// State that the window thread and the worker thread share during a run: the event queue and the
// in-memory configuration (the stop flag and the slots are in shared_state.h).

#include <deque>
#include <functional>
#include <optional>

#include "json_style.h"
#include "run_events.h"
#include "shared_state.h"

namespace skimrook {

// Unbounded FIFO of run events. Any thread puts; the window thread takes without waiting.
class EventQueue {
 public:
  void put(Event event) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(event));
  }
  [[nodiscard]] std::optional<Event> try_get() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Event front = std::move(items_.front());
    items_.pop_front();
    return front;
  }

 private:
  std::mutex mutex_;
  std::deque<Event> items_;
};

// The in-memory configuration shared by the window (which saves into it) and the worker (which
// reads it during a run). Every access holds the guard.
class GuardedConfig {
 public:
  explicit GuardedConfig(Json cfg = Json::object()) : cfg_(std::move(cfg)) {}
  [[nodiscard]] Json snapshot() const {
    std::lock_guard lock(mutex_);
    return cfg_;
  }
  // Runs fn with the document under the guard; fn may change it.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(cfg_);
  }

 private:
  mutable std::mutex mutex_;
  Json cfg_;
};

}  // namespace skimrook
