#pragma once
// What the browser received for one page, as WARC records: every HTTP exchange of the page and of
// the frames and workers it starts (a response and a request record each), then the page's
// screenshot, its text and a provenance record. Runs in the capture child, beside the capture.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devtools_client.h"
#include "json_style.h"
#include "page_completeness.h"
#include "run_record.h"
#include "unique_fd.h"
#include "warc.h"

namespace skimrook {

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

// Records every HTTP exchange of a page target and of the targets it starts into a PageArchive,
// from construction until finish(). Bodies come through Network.streamResourceContent as the
// browser receives them and go to spill files, so no process holds a whole body; a body the
// stream missed is asked for with Network.getResponseBody once it is complete. Data and blob URLs,
// answers from the browser's caches and failed requests leave no response record.
class NetworkRecorder {
 public:
  // Listens to `session` (the page's session, whose main frame is `frame_id`) at once.
  NetworkRecorder(DevToolsClient& client, std::string session, std::string frame_id, PageArchive& archive);
  // Stops listening; exchanges not yet complete are dropped (finish() writes them).
  ~NetworkRecorder();
  NetworkRecorder(const NetworkRecorder&) = delete;
  NetworkRecorder& operator=(const NetworkRecorder&) = delete;

  // Has the page attach the frames and workers it starts, paused until their network is watched
  // too. Call before the navigation. Throws CdpError when the page does not answer in `limit`.
  void start(std::chrono::milliseconds limit);

  // Waits at most `limit` for bodies and header details still on their way, writes every exchange
  // (one still loading with what has come, WARC-Truncated: time) and stops recording. Throws
  // std::runtime_error when a record could not be written.
  void finish(std::chrono::milliseconds limit);

  // The page's main document as received, for the provenance record, once finish() has run:
  // {"redirects": [{url, status, location}], "response": {status, headers} or null, "tls": {...}
  // or null}. The certificates are asked of the browser within `limit`.
  [[nodiscard]] Json main_document(std::chrono::milliseconds limit);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The browser's name and version ({"product", "version"}) from Browser.getVersion; nulls when it
// does not answer within `limit`.
[[nodiscard]] Json browser_facts(DevToolsClient& client, std::chrono::milliseconds limit);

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
