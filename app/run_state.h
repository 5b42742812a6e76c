#pragma once
// State that the window thread and the worker thread share during a run.

#include <atomic>
#include <memory>
#include <mutex>

namespace skimrook {

// An event flag any thread may set, clear and test. A flag made with a parent also reads as set
// while its parent is set: the run's captures side by side share one that the run raises to give
// up on them, and that a Stop of the whole run raises too.
class StopFlag {
 public:
  StopFlag() = default;
  explicit StopFlag(const StopFlag* parent) : parent_(parent) {}
  void set() { flag_.store(true); }
  void clear() { flag_.store(false); }
  [[nodiscard]] bool is_set() const { return flag_.load() || (parent_ != nullptr && parent_->is_set()); }

 private:
  std::atomic<bool> flag_{false};
  const StopFlag* parent_ = nullptr;
};

// A guarded slot holding a shared object: a reader takes a strong reference under the guard and
// keeps the object alive while using it, even if the owner empties the slot meanwhile.
template <typename T>
class SharedSlot {
 public:
  void put(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void clear() { put(nullptr); }
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace skimrook

#include "json_style.h"

#include <deque>
#include <functional>
#include <optional>

namespace skimrook {

// Unbounded FIFO of run events (maps with "type" and one more key). Any thread puts; the window
// thread takes without waiting.
class EventQueue {
 public:
  void put(Json event) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(event));
  }
  [[nodiscard]] std::optional<Json> try_get() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Json front = std::move(items_.front());
    items_.pop_front();
    return front;
  }

 private:
  std::mutex mutex_;
  std::deque<Json> items_;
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
