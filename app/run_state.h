#pragma once
// State that the window thread and the worker thread share during a run.

#include <atomic>
#include <memory>
#include <mutex>

namespace skimrook {

// An event flag any thread may set, clear and test.
class StopFlag {
 public:
  void set() { flag_.store(true); }
  void clear() { flag_.store(false); }
  [[nodiscard]] bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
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
