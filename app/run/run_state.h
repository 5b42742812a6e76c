#pragma once
// State that the window thread and the worker thread share during a run: the event queue and the
// in-memory configuration (the stop flag and the slots are in shared_state.h).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "json_style.h"
#include "run_events.h"
#include "shared_state.h"

namespace skimrook {

// Unbounded FIFO of run events. Any thread puts; the window thread takes without waiting, the
// command line waits for the next event.
class EventQueue {
 public:
  void put(Event event) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(event));
    }
    ready_.notify_all();
  }
  [[nodiscard]] std::optional<Event> try_get() {
    std::lock_guard lock(mutex_);
    return take();
  }
  // The next event, waiting for one until `deadline`; none when the deadline passed first.
  [[nodiscard]] std::optional<Event> get_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !items_.empty(); });
    return take();
  }

 private:
  // Under the guard.
  std::optional<Event> take() {
    if (items_.empty()) return std::nullopt;
    Event front = std::move(items_.front());
    items_.pop_front();
    return front;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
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
