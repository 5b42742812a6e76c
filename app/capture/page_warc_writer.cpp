/*
 * Turns a page's finished exchanges into WARC records and then ends the archive with the page's
 * own records. Hops are queued under the writer's mutex; one thread takes them out, fetches each
 * body from the body store and appends through the archive. The archive serializes appends with
 * one mutex and guards the budget and start time with another, so budget calls do not wait behind
 * a slow write. Records land in the order the calls arrive, so the exchanges' writer has to be
 * finished before the closing records are written.
 */
#include "page_warc_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "body_store.h"
#include "file_io.h"
#include "url.h"

namespace skimrook {

namespace fs = std::filesystem;

namespace {

UniqueFd create_archive_file(const fs::path& path) {
  // O_APPEND sends each write to the file's current end, and O_CLOEXEC keeps the descriptor out of
  // programs this process executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
  if (fd < 0) throw std::runtime_error("Cannot create the page's archive file " + path.string() + ": " + errno_text());
  return UniqueFd(fd);
}

// The request target of an HTTP/1.1 request line for `url`: its path (at least "/") and query.
std::string request_target(std::string_view url) {
  const UrlSpans parts = split_url_as_written(url);
  std::string target(parts.path.empty() ? "/" : parts.path);
  // An empty path with the query q=1 gives "/?q=1"; a query that is present but empty still adds
  // its question mark.
  if (parts.query) target += "?" + std::string(*parts.query);
  return target;
}

}  // namespace

// ---- the page's archive file ----

PageArchive::PageArchive(PageArchiveSettings settings)
    : settings_(std::move(settings)),
      fd_(create_archive_file(settings_.warc_path)),
      writer_(fd_.get(), settings_.warc_path.string()),
      budget_left_(std::max(0LL, settings_.max_page_bytes)) {}

std::string PageArchive::write(const WarcRecordHead& head, std::string_view http_head, std::string_view payload) {
  std::lock_guard lock(write_mutex_);
  return writer_.write(head, http_head, payload);
}

// The caller must keep payload_fd open until this returns, because the path refers to it by
// number.
std::string PageArchive::write_fd(const WarcRecordHead& head, std::string_view http_head, int payload_fd) {
  std::lock_guard lock(write_mutex_);
  // The descriptor's file may have no name: its entry under /proc opens it afresh from the start.
  return writer_.write_file(head, http_head, "/proc/self/fd/" + std::to_string(payload_fd));
}

long long PageArchive::take_budget(long long wanted) {
  std::lock_guard lock(mutex_);
  // With 100 bytes left, asking for 150 gets 100 and a negative request gets 0. The budget never
  // falls below zero, which clamp needs for its bounds to be in order.
  const long long got = std::clamp(wanted, 0LL, budget_left_);
  budget_left_ -= got;
  return got;
}

void PageArchive::give_back_budget(long long bytes) {
  std::lock_guard lock(mutex_);
  // Nothing caps the sum at max_page_bytes, so callers must return only bytes they took.
  budget_left_ += std::max(0LL, bytes);
}

// A snapshot that another thread may outdate at once; only take_budget() reserves bytes.
long long PageArchive::budget_left() const {
  std::lock_guard lock(mutex_);
  return budget_left_;
}

UniqueFd PageArchive::spill_file() const {
  fs::path folder = settings_.warc_path.parent_path();
  // A bare file name has an empty parent path, which open() would reject.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // A file system without unnamed files: a hidden name beside the archive, removed at once.
  std::string name = (folder / ("." + settings_.warc_path.filename().string() + ".body-XXXXXX")).string();
  // mkostemp fills in the X's inside name itself, so the unlink below removes the file really
  // made; the open descriptor keeps its data alive.
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) throw std::runtime_error("Cannot make a file for a body in " + folder.string() + ": " + errno_text());
  ::unlink(name.c_str());
  return UniqueFd(named);
}

std::string PageArchive::mark_capture_start() {
  std::lock_guard lock(mutex_);
  if (capture_start_.empty()) capture_start_ = warc_now();
  return capture_start_;
}

// ---- the exchanges' records ----

PageWarcWriter::PageWarcWriter(PageArchive& archive, BodyStore& bodies) : archive_(archive), bodies_(bodies) {
  // Started in the body, once every member the loop uses has been constructed.
  thread_ = std::thread([this] { write_loop(); });
}

PageWarcWriter::~PageWarcWriter() { (void)finish(); }

void PageWarcWriter::write(ReadyHop hop) {
  {
    std::lock_guard lock(mutex_);
    // A hop that comes after finish() has begun is dropped, as the thread may be gone.
    // NetworkRecorder::finish() therefore hands over the tracker's last hops first.
    if (stop_) return;
    hops_.push_back(std::move(hop));
  }
  ready_.notify_one();
}

std::string PageWarcWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  ready_.notify_all();
  // Joined without the mutex, which the loop needs to empty the queue. A second call, such as the
  // destructor's, finds nothing to join and returns the same failure.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

void PageWarcWriter::write_loop() {
  for (;;) {
    ReadyHop hop;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !hops_.empty() || stop_; });
      // Tests the queue and not stop_, so hops already queued are still handled after a stop.
      if (hops_.empty()) return;
      hop = std::move(hops_.front());
      hops_.pop_front();
    }
    try {
      write_hop(hop);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      if (failure_.empty()) failure_ = e.what();
    }
  }
}

void PageWarcWriter::write_hop(const ReadyHop& hop) {
  BodyStore::Stored body;
  // Taken before the failure check, so a hop that will not be written still claims its body from
  // the store.
  if (hop.body != 0) body = bodies_.take(hop.body);
  {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return;  // the file is no longer written to after a failure
  }
  std::string truncated = hop.truncated;
  // A failed body overrides any other reason, while a cut one only fills in a missing reason:
  // "time" stays "time" for a cut body but becomes "unspecified" for a failed one.
  if (body.failed) {
    truncated = "unspecified";
  } else if (truncated.empty() && body.cut) {
    truncated = "length";
  }
  // Made here because the request record below has to name the response it belongs to.
  const std::string response_id = new_warc_record_id();
  WarcRecordHead response{"response", hop.url, hop.date, "application/http;msgtype=response", response_id, {}};
  if (!truncated.empty()) response.fields.emplace_back("WARC-Truncated", truncated);
  const std::string head =
      http_response_head(hop.status, hop.reason, headers_for_decoded_body(hop.response_headers, body.size));
  if (body.file.get() >= 0 && body.size > 0) {
    archive_.write_fd(response, head, body.file.get());
  } else {
    archive_.write(response, head, "");
  }
  const WarcRecordHead request{
      "request", hop.url, hop.date, "application/http;msgtype=request", "", {{"WARC-Concurrent-To", response_id}}};
  archive_.write(request, http_request_head(hop.method, request_target(hop.url), hop.request_headers),
                 hop.request_body);
}

// ---- the records that close a page ----

void write_closing_records(PageArchive& archive, const PageClosing& closing) {
  std::string url = closing.page.url_final.value_or("");
  if (url.empty()) url = closing.url_requested;

  if (!closing.screenshot_file.empty()) {
    UniqueFd png(::open(closing.screenshot_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A screenshot that cannot be opened is left out without an error, and the remaining records
    // are still written.
    if (png.get() >= 0) {
      archive.write_fd({"resource", "urn:screenshot:" + url, "", "image/png", "", {}}, "", png.get());
    }
  }
  if (closing.text) {
    archive.write({"resource", "urn:text:" + url, "", "text/plain; charset=utf-8", "", {}}, "", *closing.text);
  }

  const PageArchiveSettings& settings = archive.settings();
  Json page = to_json(closing.page);
  // The record names the screenshot as the run log does, wherever the child wrote it first.
  if (!settings.screenshot.empty() && page.contains("screenshot")) page["screenshot"] = settings.screenshot;
  Json provenance = Json::object();
  provenance["url_requested"] = closing.url_requested;
  provenance["page"] = std::move(page);
  for (const char* key : {"redirects", "response", "tls"}) {
    // A missing key becomes null, so the record has all three keys even for an empty
    // main_document.
    provenance[key] = closing.main_document.contains(key) ? closing.main_document[key] : Json();
  }
  provenance["capture_start"] = closing.capture_start;
  provenance["capture_end"] = closing.capture_end;
  provenance["browser"] = closing.browser;
  provenance["completeness"] = closing.completeness ? to_json(*closing.completeness) : Json();
  provenance["skimrook_version"] = SKIMROOK_VERSION;
  // The run's facts, after the capture's own; a key the capture has already set keeps its value.
  for (const auto& [key, value] : settings.provenance.items()) {
    // "text" is held back because it is set after this loop: a run fact of that name would claim
    // an earlier place among the keys.
    if (!provenance.contains(key) && key != "text") provenance[key] = value;
  }
  provenance["text"] = closing.text ? Json(*closing.text) : Json();
  // Filed under the requested URL, unlike the screenshot and text, which prefer the final one.
  archive.write({"metadata", closing.url_requested, "", "application/json", "", {}}, "", dump_json(provenance));
}

}  // namespace skimrook
