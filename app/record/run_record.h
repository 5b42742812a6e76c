#pragma once
// The run record and the records it holds. All are ordered JSON maps so that their keys
// keep the order in which the run log writes them.

#include "json_style.h"

#include <optional>
#include <string>
#include <string_view>

namespace skimrook {

using RunRecord = Json;   // run_id, started_at, settings, pages, files, crawl_log, errors
using PageResult = Json;  // captured form or stopped form
using FileResult = Json;  // url, status, saved_to, size_bytes, content_type, error
using CrawlEntry = Json;  // url, final_url, depth, status_code, content_type[, error]

// Captured form at its starting values: status "error", url_final/title/page_height/elapsed_ms/error null.
[[nodiscard]] PageResult make_page_result(std::string_view url_requested, std::string_view screenshot);

// Stopped form: status "stopped", url_final = url, title "", page_height "", elapsed_ms "", screenshot.
[[nodiscard]] PageResult make_stopped_page(std::string_view url, std::string_view screenshot);

// A download attempt at its starting values: status "error", the other four keys null.
[[nodiscard]] FileResult make_file_result(std::string_view url);

[[nodiscard]] CrawlEntry make_crawl_fetched(std::string_view url, std::string_view final_url, long long depth,
                                            long status_code, std::string_view content_type);
[[nodiscard]] CrawlEntry make_crawl_failed(std::string_view url, long long depth, std::string_view error);

struct RunSettings {
  std::string url;
  bool tor_enabled = true;
  bool rotate_before_each_page = false;
  bool follow_links = false;
  bool same_domain_only = true;
  bool download_files = false;
  long long max_depth = 1;
  long long max_pages = 25;
};

// run_id, started_at, settings, and empty pages, files, crawl_log and errors.
[[nodiscard]] RunRecord make_run_record(std::string_view run_id, std::string_view started_at,
                                        const RunSettings& settings);

}  // namespace skimrook
