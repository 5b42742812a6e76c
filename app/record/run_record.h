#pragma once
// The run record and the records it holds: plain structs, each written to JSON by one to_json
// that gives the keys in the order the run log writes them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_style.h"

namespace skimrook {

enum class PageStatus { error, success, stopped };
enum class FileStatus { error, downloaded };

// A record's status as the log writes it: "error", "success", "stopped" / "error", "downloaded".
[[nodiscard]] std::string_view status_text(PageStatus status);
[[nodiscard]] std::string_view status_text(FileStatus status);

// One page's capture. The log writes it in one of two forms:
// - the captured form, for a capture that ran to its end or failed: url_requested, url_final,
//   title, page_height, screenshot, status, elapsed_ms, error, each null until it is known;
// - the stopped form, for a page whose capture Stop ended (status stopped): status, url_requested,
//   url_final, title, page_height, elapsed_ms, screenshot, where title, page_height and
//   elapsed_ms are empty text, since nothing was measured, and there is no error.
// The run adds `depth` at the end of either form when it records the page.
struct PageResult {
  std::string url_requested;
  std::optional<std::string> url_final;
  std::optional<std::string> title;
  std::optional<long long> page_height;  // CSS pixels
  std::string screenshot;                // the path the PNG is saved under
  PageStatus status = PageStatus::error;
  std::optional<long long> elapsed_ms;
  std::optional<std::string> error;
  std::optional<long long> depth;

  [[nodiscard]] bool stopped() const { return status == PageStatus::stopped; }
  friend bool operator==(const PageResult&, const PageResult&) = default;
};

// One download attempt: url, status, saved_to, size_bytes, content_type, error (null when not known).
struct FileResult {
  std::string url;
  FileStatus status = FileStatus::error;
  std::optional<std::string> saved_to;
  std::optional<long long> size_bytes;
  std::optional<std::string> content_type;
  std::optional<std::string> error;

  friend bool operator==(const FileResult&, const FileResult&) = default;
};

// One request of the crawl: url, final_url, depth, status_code, content_type, and for a failed
// request also error. A failed request has null for final_url, status_code and content_type.
struct CrawlEntry {
  std::string url;
  std::optional<std::string> final_url;
  long long depth = 0;
  std::optional<long> status_code;
  std::optional<std::string> content_type;
  std::optional<std::string> error;  // the key is left out when there is none

  friend bool operator==(const CrawlEntry&, const CrawlEntry&) = default;
};

// The settings a run records as it starts, from the window's fields.
struct RunSettings {
  std::string url;
  bool tor_enabled = true;
  bool rotate_before_each_page = false;
  bool follow_links = false;
  bool same_domain_only = true;
  bool download_files = false;
  long long max_depth = 1;
  long long max_pages = 25;

  friend bool operator==(const RunSettings&, const RunSettings&) = default;
};

// The whole record of a run, as its JSON log holds it.
struct RunRecord {
  std::string run_id;
  std::string started_at;
  RunSettings settings;
  std::vector<PageResult> pages;
  std::vector<FileResult> files;
  std::vector<CrawlEntry> crawl_log;
  std::vector<std::string> errors;

  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

[[nodiscard]] Json to_json(const PageResult& page);
[[nodiscard]] Json to_json(const FileResult& file);
[[nodiscard]] Json to_json(const CrawlEntry& entry);
[[nodiscard]] Json to_json(const RunSettings& settings);
[[nodiscard]] Json to_json(const RunRecord& record);

// A page record from its JSON form, as the capture child sends it back: either form, with each
// key of its form present and of its type; nullopt for anything else.
[[nodiscard]] std::optional<PageResult> page_from_json(const Json& json);

// The other records from their JSON forms, as to_json writes them (a run's journal reads them
// back); nullopt for anything else.
[[nodiscard]] std::optional<FileResult> file_from_json(const Json& json);
[[nodiscard]] std::optional<CrawlEntry> crawl_entry_from_json(const Json& json);
[[nodiscard]] std::optional<RunSettings> settings_from_json(const Json& json);

// Captured form at its starting values: status error, everything not yet known null.
[[nodiscard]] PageResult make_page_result(std::string_view url_requested, std::string_view screenshot);

// Stopped form: status stopped, url_final = url, title "", screenshot.
[[nodiscard]] PageResult make_stopped_page(std::string_view url, std::string_view screenshot);

// A download attempt at its starting values: status error, everything else null.
[[nodiscard]] FileResult make_file_result(std::string_view url);

[[nodiscard]] CrawlEntry make_crawl_fetched(std::string_view url, std::string_view final_url, long long depth,
                                            long status_code, std::string_view content_type);
[[nodiscard]] CrawlEntry make_crawl_failed(std::string_view url, long long depth, std::string_view error);

// run_id, started_at, settings, and empty pages, files, crawl_log and errors.
[[nodiscard]] RunRecord make_run_record(std::string_view run_id, std::string_view started_at,
                                        const RunSettings& settings);

}  // namespace skimrook
