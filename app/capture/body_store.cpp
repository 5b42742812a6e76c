/*
 * Callers' steps pass through one queue to a single writer thread, which applies them in order and
 * does the file work without holding the lock. The per-body state in bodies_ and gone_ belongs to
 * that thread; the queue, its byte count, the results in taken_ and the stop flag are shared under
 * mutex_. One condition variable serves pushers, takers and the writer alike, so each change wakes
 * them all and each waiter rechecks its own condition.
 */
#include "body_store.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "file_io.h"

namespace skimrook {

BodyStore::BodyStore(PageArchive& archive, std::size_t queue_bytes) : archive_(archive), queue_bytes_(queue_bytes) {
  writer_ = std::thread([this] { write_loop(); });
}

BodyStore::~BodyStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined before the maps are read, because bodies_ has no lock of its own. Steps still queued
  // are discarded.
  writer_.join();
  for (const auto& [id, body] : bodies_) archive_.give_back_budget(body.size);
  for (const auto& [id, stored] : taken_) archive_.give_back_budget(stored.size);
}

void BodyStore::push(Step step) {
  std::unique_lock lock(mutex_);
  // Measured before the move below. A step without bytes counts as 0, so it waits only behind an
  // oversized piece.
  const std::size_t size = step.bytes.size();
  // A piece bigger than the whole queue still goes, alone.
  changed_.wait(lock, [&] { return stopping_ || queued_ == 0 || queued_ + size <= queue_bytes_; });
  if (stopping_) return;
  queued_ += size;
  queue_.push_back(std::move(step));
  changed_.notify_all();
}

void BodyStore::keep(long long body, std::string bytes) {
  if (body == 0 || bytes.empty()) return;
  push({Kind::kKeep, body, std::move(bytes)});
}

void BodyStore::restart(long long body) {
  if (body != 0) push({Kind::kRestart, body, {}});
}

void BodyStore::drop(long long body) {
  if (body != 0) push({Kind::kDrop, body, {}});
}

BodyStore::Stored BodyStore::take(long long body) {
  push({Kind::kTake, body, {}});
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || taken_.count(body) != 0; });
  auto found = taken_.find(body);
  // Reached only when stopping without a result for this body.
  if (found == taken_.end()) return {};
  Stored out = std::move(found->second);
  taken_.erase(found);
  return out;
}

std::string BodyStore::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void BodyStore::write_loop() {
  for (;;) {
    Step step;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      step = std::move(queue_.front());
      queue_.pop_front();
    }
    apply(step);
    {
      std::lock_guard lock(mutex_);
      // Subtracted after the write, so the bound also covers the piece in hand; apply() must leave
      // step.bytes at its pushed size.
      queued_ -= step.bytes.size();
    }
    changed_.notify_all();
  }
}

void BodyStore::apply(Step& step) {
  if (gone_.count(step.body) != 0) {
    if (step.kind == Kind::kTake) {
      std::lock_guard lock(mutex_);
      // A repeated take still needs an entry here, or its caller would wait until the store stops.
      taken_[step.body] = Stored{};
    }
    return;
  }
  Body& body = bodies_[step.body];
  switch (step.kind) {
    case Kind::kKeep: {
      if (body.failed) return;
      const auto wanted = static_cast<long long>(step.bytes.size());
      // With a bound of 100 and 90 held, a piece of 30 asks the budget for 10; if granted, its
      // first 10 bytes are written and cut is set.
      const long long room = std::max(0LL, archive_.settings().max_response_bytes - body.size);
      const long long granted = archive_.take_budget(std::min(wanted, room));
      if (granted < wanted) body.cut = true;
      if (granted == 0) return;
      std::string error;
      try {
        if (body.file.get() < 0) body.file = archive_.spill_file();
        if (!write_all(body.file.get(), std::string_view(step.bytes).substr(0, static_cast<std::size_t>(granted)))) {
          error = "Cannot keep a body for the archive: " + errno_text();
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty()) {
        // Only this piece's grant goes back; earlier bytes stay charged through body.size.
        archive_.give_back_budget(granted);
        body.failed = true;
        std::lock_guard lock(mutex_);
        if (failure_.empty()) failure_ = error;
        return;
      }
      body.size += granted;
      return;
    }
    case Kind::kRestart:
      archive_.give_back_budget(body.size);
      // Truncating does not move the file offset, so without the seek the next write would leave a
      // gap of zeros.
      if (body.file.get() >= 0 &&
          (::ftruncate(body.file.get(), 0) != 0 || ::lseek(body.file.get(), 0, SEEK_SET) != 0)) {
        body.file.reset();  // a file that cannot be emptied is not used again
      }
      body = Body{std::move(body.file), 0, false, false};
      return;
    case Kind::kDrop:
      archive_.give_back_budget(body.size);
      bodies_.erase(step.body);
      gone_.insert(step.body);
      return;
    case Kind::kTake: {
      // The budget stays charged for a body handed over.
      Stored stored{std::move(body.file), body.size, body.cut, body.failed};
      bodies_.erase(step.body);
      gone_.insert(step.body);
      std::lock_guard lock(mutex_);
      taken_[step.body] = std::move(stored);
      return;
    }
  }
}

}  // namespace skimrook
