#pragma once
// The bodies of a page's exchanges while they are received: each in a file without a name beside
// the page's archive, kept within the body's bound and the page's budget. A writer thread of its
// own writes them, fed through a queue of bounded size: a caller that hands bytes over faster than
// they are written waits, so the capture child's memory does not grow with a body's size (the
// DevTools reader waits, and the browser holds what it has not yet sent).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "page_warc_writer.h"
#include "unique_fd.h"

namespace skimrook {

class BodyStore {
 public:
  // A body as written, handed over by take().
  struct Stored {
    UniqueFd file;  // its bytes from the start; empty when none were kept
    long long size = 0;
    bool cut = false;     // bytes beyond the body's bound or the page's budget were dropped
    bool failed = false;  // a file could not be made or written: the body may lack bytes at its end
  };

  // Bodies are kept within `archive`'s bounds; at most `queue_bytes` wait in the queue.
  explicit BodyStore(PageArchive& archive, std::size_t queue_bytes = 8U << 20);
  // Stops the writer; bodies not taken are forgotten and their budget given back.
  ~BodyStore();
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // The steps of a body, applied in the order they are handed over (from any thread). keep()
  // waits while the queue is full. Steps for a body that was taken or dropped are ignored.
  void keep(long long body, std::string bytes);  // the body's next bytes
  void restart(long long body);                  // forget what the body holds
  void drop(long long body);                     // forget the body

  // Waits until every step handed over for `body` before this call has been applied, then hands
  // over what the body holds. A body never given bytes comes back empty.
  [[nodiscard]] Stored take(long long body);

  // The first failure to keep a body's bytes, or empty.
  [[nodiscard]] std::string failure() const;

 private:
  enum class Kind { kKeep, kRestart, kDrop, kTake };
  struct Step {
    Kind kind = Kind::kKeep;
    long long body = 0;
    std::string bytes;
  };
  struct Body {
    UniqueFd file;
    long long size = 0;
    bool cut = false;
    bool failed = false;
  };

  void push(Step step);
  void write_loop();
  void apply(Step& step);  // writer thread only

  PageArchive& archive_;
  const std::size_t queue_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> queue_;
  std::size_t queued_ = 0;  // bytes in the queue
  bool stopping_ = false;
  std::map<long long, Body> bodies_;  // writer thread only
  std::set<long long> gone_;          // taken or dropped: writer thread only
  std::map<long long, Stored> taken_;
  std::string failure_;
  std::thread writer_;
};

}  // namespace skimrook
