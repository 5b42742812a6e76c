#pragma once
// Primitives that threads share: a stop flag and a guarded slot for a shared object.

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
