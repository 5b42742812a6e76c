#pragma once
// The WARC records of one page: the page's archive file with its body budget, the writer of its
// exchanges' records (a thread of its own, fed the hops the exchange tracker makes ready), and the
// records that close the page (its screenshot, its text and a provenance record).

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "exchange_tracker.h"
#include "json_style.h"
#include "page_completeness.h"
#include "run_record.h"
#include "unique_fd.h"
#include "warc.h"

namespace skimrook {

class BodyStore;

// What the run asks the page's archive to hold, and within which bounds.
struct PageArchiveSettings {
  std::filesystem::path warc_path;          // made by PageArchive; must not exist yet
  long long max_response_bytes = 67108864;  // a body beyond this is cut (WARC-Truncated: length)
  long long max_page_bytes = 536870912;     // so are the bodies beyond this much for the page
  Json provenance = Json::object();         // the run's facts, added to the provenance record
  std::string screenshot;                   // the name the page's record gives its PNG
};

// The archive file of one page: made once and shared by the page's tries (a page the headless
// shell can only download is captured again in the full browser), with the page's body budget.
// Thread-safe.
class PageArchive {
 public:
  // Creates settings.warc_path (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600). Throws std::runtime_error
  // naming the file when it cannot be made (one already there is never opened).
  explicit PageArchive(PageArchiveSettings settings);

  [[nodiscard]] const PageArchiveSettings& settings() const { return settings_; }

  // Appends one record (WarcWriter::write, or write_file with the payload read from `payload_fd`
  // from its start). Throws std::runtime_error when the file cannot be written; the file then
  // still ends with its last whole record.
  std::string write(const WarcRecordHead& head, std::string_view http_head, std::string_view payload);
  std::string write_fd(const WarcRecordHead& head, std::string_view http_head, int payload_fd);

  // Takes up to `wanted` bytes of the page's body budget; returns how many it got.
  [[nodiscard]] long long take_budget(long long wanted);
  void give_back_budget(long long bytes);
  [[nodiscard]] long long budget_left() const;

  // A file for a body being received, in the archive's folder and without a name (it is gone
  // once closed, even when the process is killed). Throws std::runtime_error.
  [[nodiscard]] UniqueFd spill_file() const;

  // When the page's capture began (RFC 3339 UTC with milliseconds): the first call sets it, later
  // tries keep it.
  std::string mark_capture_start();

 private:
  PageArchiveSettings settings_;
  UniqueFd fd_;
  std::mutex write_mutex_;  // held while a record is written, which can take seconds
  WarcWriter writer_;
  mutable std::mutex mutex_;  // the budget and the start time
  long long budget_left_;
  std::string capture_start_;
};

// Writes the exchanges of a page as they become ready, each hop a response record (its body taken
// from the body store) then a request record, on a thread of its own and in the order handed over.
// After a record could not be written, nothing more is written.
class PageWarcWriter {
 public:
  PageWarcWriter(PageArchive& archive, BodyStore& bodies);
  // Writes what was handed over, then stops.
  ~PageWarcWriter();
  PageWarcWriter(const PageWarcWriter&) = delete;
  PageWarcWriter& operator=(const PageWarcWriter&) = delete;

  // Thread-safe; never waits for the writing.
  void write(ReadyHop hop);
  // Writes what was handed over and stops; then the first failure, or empty.
  std::string finish();

 private:
  void write_loop();
  void write_hop(const ReadyHop& hop);

  PageArchive& archive_;
  BodyStore& bodies_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ReadyHop> hops_;
  bool stop_ = false;
  std::string failure_;
  std::thread thread_;
};

// The records that close a page, after its exchanges.
struct PageClosing {
  std::string url_requested;
  PageResult page;                      // as the run log writes it
  Json main_document = Json::object();  // NetworkRecorder::main_document()
  std::string capture_start;
  std::string capture_end;
  Json browser = Json::object();                 // browser_facts()
  std::optional<PageCompleteness> completeness;  // the verdict at the screenshot; none for a failed page
  std::optional<std::string> text;               // document.body.innerText after the scroll
  std::filesystem::path screenshot_file;         // the PNG as written; empty when there is none
};

// Writes the screenshot (resource urn:screenshot:<url>), the text (resource urn:text:<url>) and
// then the provenance metadata record, keys in this order: url_requested, page, redirects,
// response, tls, capture_start, capture_end, browser, completeness (to_json(PageCompleteness), or
// null), skimrook_version, the run's facts, text.
// <url> is the page's final URL, or the requested one when it has none. Throws
// std::runtime_error when a record cannot be written.
void write_closing_records(PageArchive& archive, const PageClosing& closing);

}  // namespace skimrook
