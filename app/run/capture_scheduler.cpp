#include "capture_scheduler.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "capture_process.h"
#include "download_stage.h"
#include "page_capture.h"
#include "run_journal.h"
#include "run_saving.h"
#include "tor_stage.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStoppedByUser = "Run stopped by user.";
constexpr const char* kRotationOneByOne =
    "Parallel captures are off while Tor rotation before each page is on: one page at a time.";

// A page's capture begins (the status line "Capturing 3/12: <url>").
void emit_capturing(RunContext& ctx, long long idx, long long total, const std::string& page_url) {
  ctx.emit(CaptureStartedEvent{idx, total, page_url});
}

// A group of the run's capture children published in ctx.active_capture_process for as long as
// this lives, so that Stop and the window's close reach every child of the group at once.
class PublishedGroup {
 public:
  PublishedGroup(RunContext& ctx, const std::shared_ptr<CaptureChildGroup>& group) : ctx_(ctx) {
    ctx_.active_capture_process.put(group);
  }
  ~PublishedGroup() { ctx_.active_capture_process.clear(); }
  PublishedGroup(const PublishedGroup&) = delete;
  PublishedGroup& operator=(const PublishedGroup&) = delete;

 private:
  RunContext& ctx_;
};

// Captures the pages one after another, each in its child process on the worker thread.
class InTurn : public CaptureScheduler {
 public:
  InTurn(RunContext& ctx, RunSetup& setup, HttpClient& client, std::string stream_tag)
      : ctx_(ctx), setup_(setup), client_(client), stream_tag_(std::move(stream_tag)) {}

  void capture_all(const PageList& pages, std::size_t done) override {
    const auto total = static_cast<long long>(pages.size());
    long long idx = 0;
    for (const auto& [page_url, depth] : pages) {
      ++idx;
      if (idx <= static_cast<long long>(done)) continue;
      if (ctx_.stop_flag.is_set()) {
        setup_.payload.errors.push_back(kStoppedByUser);
        break;
      }
      emit_capturing(ctx_, idx, total, page_url);
      std::optional<bool> answered;
      const bool isolated = rotate_if_asked(ctx_, &answered);
      if (setup_.archive) setup_.archive->note_rotation(answered);
      const std::optional<std::string> page_proxy = isolate_page(setup_, client_, stream_tag_, idx, isolated);

      std::vector<std::string> notes;
      std::optional<PageCompleteness> completeness;
      PageResult page = capture(idx, total, page_url, page_proxy, isolated, notes, completeness);
      record_page(ctx_, setup_, std::move(page), depth, idx, total, page_url, std::move(notes),
                  std::move(completeness));

      if (ctx_.stop_flag.is_set()) {
        setup_.payload.errors.push_back(kStoppedByUser);
        break;
      }
      download_after_page(ctx_, setup_, client_, page_url);
      finish_page(ctx_, setup_, idx);
    }
  }

 protected:
  // Captures page `idx` of `total`, whose turn has come, through `page_proxy`; `isolated` when
  // the page has just been given an identity of its own.
  virtual PageResult capture(long long idx, long long /*total*/, const std::string& page_url,
                             const std::optional<std::string>& page_proxy, bool /*isolated*/,
                             std::vector<std::string>& notes, std::optional<PageCompleteness>& completeness) {
    return capture_page(ctx_, setup_, page_url, screenshot_name(idx, page_url), page_proxy, ctx_.stop_flag,
                        ctx_.active_capture_process, &notes, nullptr, &completeness);
  }

  RunContext& ctx_;
  RunSetup& setup_;
  HttpClient& client_;
  std::string stream_tag_;
};

// The next page's capture child, started while the page before it is captured, and the slot of
// the run's children it is published in. Dropping it ends the child.
class NextCapture {
 public:
  explicit NextCapture(std::shared_ptr<CaptureChildGroup> group) : group_(std::move(group)) {}
  ~NextCapture() { reset(); }
  NextCapture(const NextCapture&) = delete;
  NextCapture& operator=(const NextCapture&) = delete;

  // Starts the child; one that cannot start is simply not there, and the page then starts its own
  // child at its turn, which reports the failure as usual.
  void start(const fs::path& executable, const std::optional<std::string>& proxy_server,
             const BrowserOptions& browser_cfg) {
    reset();
    slot_ = group_->add_slot();
    try {
      child_ = start_capture_ahead(executable, proxy_server, browser_cfg, *slot_);
    } catch (const std::exception&) {
      reset();
    }
  }

  // Hands the child over to its page, with the slot it stays published in until its end.
  std::pair<std::unique_ptr<CaptureAhead>, std::shared_ptr<SharedSlot<CaptureChild>>> take() {
    return {std::move(child_), std::exchange(slot_, nullptr)};
  }

  void reset() {
    child_.reset();
    if (slot_) group_->remove_slot(std::exchange(slot_, nullptr));
  }

 private:
  std::shared_ptr<CaptureChildGroup> group_;
  std::shared_ptr<SharedSlot<CaptureChild>> slot_;
  std::unique_ptr<CaptureAhead> child_;
};

// One at a time, with the next page's child started as each page's capture begins, so that its
// browser is up when its turn comes. Captures still run one at a time and everything the run
// shows and records is as without it; only while each page needs a new identity is nothing
// started ahead, since a page's browser must not start before its identity. With two children at
// a time, the run publishes them as one group.
class StartedAhead final : public InTurn {
 public:
  StartedAhead(RunContext& ctx, RunSetup& setup, HttpClient& client, std::string stream_tag)
      : InTurn(ctx, setup, client, std::move(stream_tag)),
        group_(std::make_shared<CaptureChildGroup>()),
        published_(ctx, group_),
        next_(group_) {}

 protected:
  PageResult capture(long long idx, long long total, const std::string& page_url,
                     const std::optional<std::string>& page_proxy, bool isolated, std::vector<std::string>& notes,
                     std::optional<PageCompleteness>& completeness) override {
    auto [ahead, ahead_slot] = next_.take();
    // A page with an identity of its own never takes a child started before it.
    if (isolated) ahead.reset();
    if (idx < total && !ctx_.live.rotate_before_each_page()) {
      next_.start(ctx_.capture_executable, setup_.proxy_server, setup_.browser);
    }
    const auto slot = ahead_slot ? ahead_slot : group_->add_slot();
    PageResult page = capture_page(ctx_, setup_, page_url, screenshot_name(idx, page_url), page_proxy, ctx_.stop_flag,
                                   *slot, &notes, std::move(ahead), &completeness);
    group_->remove_slot(slot);
    return page;
  }

 private:
  std::shared_ptr<CaptureChildGroup> group_;
  PublishedGroup published_;  // unpublished after next_ has ended its child
  NextCapture next_;
};

// A capture's result with the notes it made, handed from a capture's thread to the worker.
struct CapturedPage {
  PageResult page;
  // The page's own WARC file, appended to the run's when the page is recorded: in the pages'
  // order, so that the run's WARC ends after a page's records where its journal line says.
  fs::path warc;
  std::vector<std::string> notes;
  std::optional<PageCompleteness> completeness;
};

// One page's capture running on a thread of its own: the thread that starts a capture child must
// outlive it, because the child is ended when that thread ends.
struct PageInFlight {
  long long idx = 0;
  std::string url;
  long long depth = 0;
  std::shared_ptr<SharedSlot<CaptureChild>> slot;
  std::future<CapturedPage> result;
  std::thread thread;
};

// The pages of one run whose capture has started and that are not yet recorded, oldest first.
// Leaving it by any path gives up on every capture still running (its child is ended) and waits
// for their threads.
class CapturesInFlight {
 public:
  CapturesInFlight(RunContext& ctx, RunSetup& setup)
      : ctx_(ctx),
        setup_(setup),
        group_(std::make_shared<CaptureChildGroup>()),
        published_(ctx, group_),
        give_up_(&ctx.stop_flag) {}
  ~CapturesInFlight() {
    give_up_.set();
    while (!pages_.empty()) pop_front();
  }
  CapturesInFlight(const CapturesInFlight&) = delete;
  CapturesInFlight& operator=(const CapturesInFlight&) = delete;

  [[nodiscard]] bool empty() const { return pages_.empty(); }

  // Captures whose child may still be running (started, no result yet).
  [[nodiscard]] std::size_t running() {
    std::lock_guard lock(mutex_);
    return started_ - finished_;
  }

  void start(long long idx, const std::string& page_url, long long depth, std::optional<std::string> proxy) {
    PageInFlight page;
    page.idx = idx;
    page.url = page_url;
    page.depth = depth;
    page.slot = group_->add_slot();
    auto promise = std::make_shared<std::promise<CapturedPage>>();
    page.result = promise->get_future();
    try {
      page.thread = std::thread(
          [this, promise, name = screenshot_name(idx, page_url), page_url, slot = page.slot, proxy = std::move(proxy)] {
            try {
              CapturedPage captured;
              captured.page = capture_page(ctx_, setup_, page_url, name, proxy, give_up_, *slot, &captured.notes,
                                           nullptr, &captured.completeness, &captured.warc);
              promise->set_value(std::move(captured));
            } catch (...) {
              promise->set_exception(std::current_exception());
            }
            std::lock_guard lock(mutex_);
            ++finished_;
            changed_.notify_all();
          });
    } catch (...) {
      group_->remove_slot(page.slot);
      throw;
    }
    {
      std::lock_guard lock(mutex_);
      ++started_;
    }
    pages_.push_back(std::move(page));
  }

  // Waits until the oldest page's capture has its result, or, when `may_start` says another
  // capture could start, until fewer than `limit` are running. True when the oldest is ready.
  bool wait(const std::function<bool()>& may_start, std::size_t limit) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pages_.front().result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      if (started_ - finished_ < limit && may_start()) return false;
      changed_.wait(lock);
    }
  }

  // The oldest page and its capture's result; the capture's failure is thrown here, in page order.
  std::pair<PageInFlight, CapturedPage> take_front() {
    PageInFlight page = pop_front();
    CapturedPage result = page.result.get();
    return {std::move(page), std::move(result)};
  }

 private:
  PageInFlight pop_front() {
    PageInFlight page = std::move(pages_.front());
    pages_.pop_front();
    if (page.thread.joinable()) page.thread.join();
    group_->remove_slot(page.slot);
    return page;
  }

  RunContext& ctx_;
  RunSetup& setup_;
  std::shared_ptr<CaptureChildGroup> group_;
  PublishedGroup published_;  // unpublished once every page has left
  StopFlag give_up_;          // reads as set while the run's stop flag is set, too
  std::deque<PageInFlight> pages_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
};

// Captures up to `limit` pages at once. The pages are still recorded and shown in their order,
// each after the ones before it, with its downloads right after it; a page captured early waits
// for the pages before it, and only the "Capturing" status runs ahead. While the live rotation box
// is on, one page at a time, since each page must get its new identity before it starts. After a
// stop, the pages already started are recorded in order: those captured keep their record, the
// others come back as stopped pages (PageResult's stopped form, see run_record.h).
class SideBySide final : public CaptureScheduler {
 public:
  SideBySide(RunContext& ctx, RunSetup& setup, HttpClient& client, std::string stream_tag, long long limit)
      : ctx_(ctx), setup_(setup), client_(client), stream_tag_(std::move(stream_tag)), limit_(limit) {}

  void capture_all(const PageList& pages, std::size_t done) override {
    const auto total = static_cast<long long>(pages.size());
    const auto most = static_cast<std::size_t>(limit_);
    CapturesInFlight in_flight(ctx_, setup_);
    std::size_t next = done;
    bool stopped = false;
    bool told_rotation = false;

    const auto rotating = [&] {
      const bool on = ctx_.live.rotate_before_each_page();
      if (on && !told_rotation) {
        ctx_.log(kRotationOneByOne);
        told_rotation = true;
      }
      return on;
    };
    const auto may_start = [&] { return !stopped && next < pages.size(); };
    const auto start_more = [&] {
      while (may_start()) {
        const bool one_at_a_time = rotating();
        if (one_at_a_time ? !in_flight.empty() : in_flight.running() >= most) return;
        if (ctx_.stop_flag.is_set()) {
          stopped = true;
          return;
        }
        const auto& [page_url, depth] = pages[next];
        ++next;
        const auto idx = static_cast<long long>(next);
        emit_capturing(ctx_, idx, total, page_url);
        std::optional<bool> answered;
        const bool isolated = one_at_a_time && rotate_if_asked(ctx_, &answered);
        if (setup_.archive) setup_.archive->note_rotation(answered);
        in_flight.start(idx, page_url, depth, isolate_page(setup_, client_, stream_tag_, idx, isolated));
      }
    };

    // While rotating, nothing starts before the pages in flight are done, so only the oldest matters.
    const auto may_start_now = [&] { return may_start() && !ctx_.live.rotate_before_each_page(); };
    start_more();
    while (!in_flight.empty()) {
      if (!in_flight.wait(may_start_now, most)) {
        start_more();
        continue;
      }
      auto [page, result] = in_flight.take_front();
      if (setup_.archive && !result.warc.empty()) setup_.archive->take_page_file(result.warc);
      record_page(ctx_, setup_, std::move(result.page), page.depth, page.idx, total, page.url, std::move(result.notes),
                  std::move(result.completeness));
      if (ctx_.stop_flag.is_set()) stopped = true;
      // The next captures run during this page's downloads, unless each page needs a new identity:
      // that must wait until this page's downloads are done with the old one.
      if (!ctx_.live.rotate_before_each_page()) start_more();
      if (!stopped) {
        download_after_page(ctx_, setup_, client_, page.url);
        finish_page(ctx_, setup_, page.idx);
      }
      start_more();
    }
    if (stopped) setup_.payload.errors.push_back(kStoppedByUser);
  }

 private:
  RunContext& ctx_;
  RunSetup& setup_;
  HttpClient& client_;
  std::string stream_tag_;
  long long limit_;
};

}  // namespace

std::unique_ptr<CaptureScheduler> make_capture_scheduler(const CaptureSchedule& schedule, RunContext& ctx,
                                                         RunSetup& setup, HttpClient& client,
                                                         const std::string& stream_tag) {
  if (schedule.parallel_captures > 1) {
    return std::make_unique<SideBySide>(ctx, setup, client, stream_tag, schedule.parallel_captures);
  }
  if (schedule.launch_ahead) return std::make_unique<StartedAhead>(ctx, setup, client, stream_tag);
  return std::make_unique<InTurn>(ctx, setup, client, stream_tag);
}

}  // namespace skimrook
