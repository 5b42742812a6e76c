/*
 * Turns the run's records into JSON and back, and builds records at their starting values. On the
 * way out, the order of assignments in each to_json sets the order of keys in the log, and the
 * record of a run nests the JSON of its pages, files, crawl entries and settings. On the way in,
 * small key readers check presence and type, and the from_json functions chain them with &&, so
 * the first key that does not fit gives up the whole record and no half-filled one is returned.
 * The functions share no state. A key added to a to_json needs its counterpart in the matching
 * reader, or its value is lost when read back.
 */
#include "run_record.h"

#include <string>

namespace skimrook {

namespace {

// A value that is null until it is known.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// Readers of one key of a page's JSON form; each says whether the key held what its form allows.
bool read_text(const Json& json, const char* key, std::string& out) {
  // A missing key and a value of another type, null included, both fail, and `out` then keeps what
  // it held.
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_text_or_null(const Json& json, const char* key, std::optional<std::string>& out) {
  const auto it = json.find(key);
  if (it == json.end()) return false;
  // Null counts as success and leaves `out` untouched, so callers pass an optional that is still
  // empty. A missing key fails instead, because the writers put null for an unknown value rather
  // than drop the key.
  if (it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_whole_or_null(const Json& json, const char* key, std::optional<long long>& out) {
  const auto it = json.find(key);
  if (it == json.end()) return false;
  if (it->is_null()) return true;
  // The test is on the stored type, not the value: 1200 passes, while 1200.0 is held as a float
  // and is refused, as is the text "1200".
  if (!it->is_number_integer()) return false;  // signed and unsigned whole numbers alike
  out = it->get<long long>();
  return true;
}

// Checks the placeholder the stopped form writes for a measurement. Null or a number fails here,
// which keeps a captured page's values from passing under a stopped status.
bool is_empty_text(const Json& json, const char* key) {
  const auto it = json.find(key);
  return it != json.end() && it->is_string() && it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string_view status_text(PageStatus status) {
  switch (status) {
    case PageStatus::success:
      return "success";
    case PageStatus::stopped:
      return "stopped";
    // Leaves the switch for the final return, so a value outside the enumerators also yields
    // "error". With no default label, compilers can warn when a new status is not handled.
    case PageStatus::error:
      break;
  }
  return "error";
}

std::string_view status_text(FileStatus status) { return status == FileStatus::downloaded ? "downloaded" : "error"; }

Json to_json(const PageResult& page) {
  Json r = Json::object();
  if (page.stopped()) {
    r["status"] = status_text(page.status);
    r["url_requested"] = page.url_requested;
    r["url_final"] = or_null(page.url_final);
    // A stopped page without a title is written as "", not null, so it reads back with an empty
    // title rather than with none.
    r["title"] = page.title.value_or("");
    r["page_height"] = "";
    r["elapsed_ms"] = "";
    r["screenshot"] = page.screenshot;
  } else {
    r["url_requested"] = page.url_requested;
    r["url_final"] = or_null(page.url_final);
    r["title"] = or_null(page.title);
    r["page_height"] = or_null(page.page_height);
    r["screenshot"] = page.screenshot;
    r["status"] = status_text(page.status);
    r["elapsed_ms"] = or_null(page.elapsed_ms);
    r["error"] = or_null(page.error);
  }
  // Comes after both forms so that depth is the last key of either one. An unset depth leaves the
  // key out instead of writing null.
  if (page.depth) r["depth"] = *page.depth;
  return r;
}

Json to_json(const FileResult& file) {
  Json r = Json::object();
  r["url"] = file.url;
  r["status"] = status_text(file.status);
  r["saved_to"] = or_null(file.saved_to);
  r["size_bytes"] = or_null(file.size_bytes);
  r["content_type"] = or_null(file.content_type);
  r["error"] = or_null(file.error);
  return r;
}

Json to_json(const CrawlEntry& entry) {
  Json e = Json::object();
  e["url"] = entry.url;
  e["final_url"] = or_null(entry.final_url);
  e["depth"] = entry.depth;
  e["status_code"] = or_null(entry.status_code);
  e["content_type"] = or_null(entry.content_type);
  // Unlike the optional values above it, a missing error drops its key, so the key's presence
  // marks a failed request.
  if (entry.error) e["error"] = *entry.error;
  return e;
}

Json to_json(const RunSettings& settings) {
  Json s = Json::object();
  s["url"] = settings.url;
  s["tor_enabled"] = settings.tor_enabled;
  s["rotate_before_each_page"] = settings.rotate_before_each_page;
  s["follow_links"] = settings.follow_links;
  s["same_domain_only"] = settings.same_domain_only;
  s["download_files"] = settings.download_files;
  s["max_depth"] = settings.max_depth;
  s["max_pages"] = settings.max_pages;
  return s;
}

Json to_json(const RunRecord& record) {
  Json r = Json::object();
  r["run_id"] = record.run_id;
  r["started_at"] = record.started_at;
  r["settings"] = to_json(record.settings);
  // Set to an array before the loop so that a run with no pages logs [] and not null; files and
  // crawl_log below do the same.
  r["pages"] = Json::array();
  for (const PageResult& page : record.pages) r["pages"].push_back(to_json(page));
  r["files"] = Json::array();
  for (const FileResult& file : record.files) r["files"].push_back(to_json(file));
  r["crawl_log"] = Json::array();
  for (const CrawlEntry& entry : record.crawl_log) r["crawl_log"].push_back(to_json(entry));
  r["errors"] = Json(record.errors);
  return r;
}

std::optional<PageResult> page_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  PageResult page;
  std::string status;
  // Status is read first because it decides which form the remaining keys are checked against.
  if (!read_text(json, "status", status)) return std::nullopt;
  if (status == "success") {
    page.status = PageStatus::success;
  } else if (status == "stopped") {
    page.status = PageStatus::stopped;
  } else if (status != "error") {
    return std::nullopt;
  }
  const bool common = read_text(json, "url_requested", page.url_requested) &&
                      read_text_or_null(json, "url_final", page.url_final) &&
                      read_text(json, "screenshot", page.screenshot);
  if (!common) return std::nullopt;
  if (page.stopped()) {
    std::string title;
    // An "error" key refuses the stopped form even when it holds null. The two measurements are
    // only checked, so page_height and elapsed_ms stay unset and to_json writes them as "" again.
    const bool stopped_form = read_text(json, "title", title) && is_empty_text(json, "page_height") &&
                              is_empty_text(json, "elapsed_ms") && !json.contains("error");
    if (!stopped_form) return std::nullopt;
    page.title = title;
  } else {
    const bool captured_form =
        read_text_or_null(json, "title", page.title) && read_whole_or_null(json, "page_height", page.page_height) &&
        read_whole_or_null(json, "elapsed_ms", page.elapsed_ms) && read_text_or_null(json, "error", page.error);
    if (!captured_form) return std::nullopt;
  }
  // Depth may be absent, as the run adds it later. If present it must be a whole number or null,
  // and null reads the same as absent.
  if (json.contains("depth") && !read_whole_or_null(json, "depth", page.depth)) return std::nullopt;
  return page;
}

std::optional<FileResult> file_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  FileResult file;
  std::string status;
  if (!read_text(json, "url", file.url) || !read_text(json, "status", status)) return std::nullopt;
  if (status == "downloaded") {
    file.status = FileStatus::downloaded;
  } else if (status != "error") {
    return std::nullopt;
  }
  // All four keys must be there even on a failed download, where they may be null; a log entry
  // lacking "error" is refused.
  const bool known =
      read_text_or_null(json, "saved_to", file.saved_to) && read_whole_or_null(json, "size_bytes", file.size_bytes) &&
      read_text_or_null(json, "content_type", file.content_type) && read_text_or_null(json, "error", file.error);
  if (!known) return std::nullopt;
  return file;
}

std::optional<CrawlEntry> crawl_entry_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  CrawlEntry entry;
  std::optional<long long> depth;
  std::optional<long long> status_code;
  // The reader accepts null, so the bare `depth` right after it turns a null depth away. It has to
  // follow the read, as && runs left to right; status_code has no such test and may be null.
  const bool known = read_text(json, "url", entry.url) && read_text_or_null(json, "final_url", entry.final_url) &&
                     read_whole_or_null(json, "depth", depth) && depth &&
                     read_whole_or_null(json, "status_code", status_code) &&
                     read_text_or_null(json, "content_type", entry.content_type);
  if (!known) return std::nullopt;
  entry.depth = *depth;
  if (status_code) entry.status_code = static_cast<long>(*status_code);
  // Here a null error is refused, in contrast to a file's: to_json writes this key only with text
  // in it.
  if (json.contains("error")) {
    std::string error;
    if (!read_text(json, "error", error)) return std::nullopt;
    entry.error = error;
  }
  return entry;
}

std::optional<RunSettings> settings_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  RunSettings settings;
  // Takes true or false only; 0, 1 and null fail. It has the same contract as the readers above,
  // so it can join their && chain.
  const auto flag = [&json](const char* key, bool& out) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  std::optional<long long> max_depth;
  std::optional<long long> max_pages;
  // Both limits go through optionals so that null can be told from a number: {"max_depth": null}
  // passes the reader, then fails on the bare `max_depth` test.
  const bool known =
      read_text(json, "url", settings.url) && flag("tor_enabled", settings.tor_enabled) &&
      flag("rotate_before_each_page", settings.rotate_before_each_page) &&
      flag("follow_links", settings.follow_links) && flag("same_domain_only", settings.same_domain_only) &&
      flag("download_files", settings.download_files) && read_whole_or_null(json, "max_depth", max_depth) &&
      max_depth && read_whole_or_null(json, "max_pages", max_pages) && max_pages;
  if (!known) return std::nullopt;
  settings.max_depth = *max_depth;
  settings.max_pages = *max_pages;
  return settings;
}

// The status stays at its default of error, so a capture that ends early is logged as failed
// unless something sets success.
PageResult make_page_result(std::string_view url_requested, std::string_view screenshot) {
  PageResult r;
  r.url_requested = std::string(url_requested);
  r.screenshot = std::string(screenshot);
  return r;
}

PageResult make_stopped_page(std::string_view url, std::string_view screenshot) {
  PageResult r;
  r.status = PageStatus::stopped;
  r.url_requested = std::string(url);
  r.url_final = std::string(url);
  // Set to empty text rather than left unset, so that the record equals itself after to_json and
  // page_from_json.
  r.title = "";
  r.screenshot = std::string(screenshot);
  return r;
}

FileResult make_file_result(std::string_view url) {
  FileResult r;
  r.url = std::string(url);
  return r;
}

// Leaves error unset, which keeps that key out of the entry's JSON.
CrawlEntry make_crawl_fetched(std::string_view url, std::string_view final_url, long long depth, long status_code,
                              std::string_view content_type) {
  CrawlEntry e;
  e.url = std::string(url);
  e.final_url = std::string(final_url);
  e.depth = depth;
  e.status_code = status_code;
  e.content_type = std::string(content_type);
  return e;
}

CrawlEntry make_crawl_failed(std::string_view url, long long depth, std::string_view error) {
  CrawlEntry e;
  e.url = std::string(url);
  e.depth = depth;
  // Engages the optional even for empty text, so the "error" key is still written and the entry
  // still shows as failed.
  e.error = std::string(error);
  return e;
}

RunRecord make_run_record(std::string_view run_id, std::string_view started_at, const RunSettings& settings) {
  RunRecord r;
  r.run_id = std::string(run_id);
  r.started_at = std::string(started_at);
  r.settings = settings;
  return r;
}

}  // namespace skimrook
