#pragma once
// What a run reads once, when it starts: the window's fields (RunRequest) and the configuration's
// settings of the run, each read into a plain struct by the rule its key has always had.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_options.h"
#include "crawler.h"
#include "download.h"
#include "json_style.h"
#include "setting.h"

namespace skimrook {

// The Start URL field's value at first start.
inline constexpr const char* kDefaultStartUrl = "http://example.com/";

// The window's fields that a run reads once, as they stand when it starts. The texts are as
// typed (the run trims what it trims); the numbers are read the way Tcl reads them
// (read_whole_field), and one that cannot be read fails the run's set-up when it comes to be used.
// The defaults are the window's at first start. The boxes a user may change during a run are in
// LiveSettings.
struct RunRequest {
  std::string start_url = kDefaultStartUrl;
  std::string output_dir;  // Output Base Dir; relative to the run's working folder
  std::string user_agent;  // empty: the configuration's browser.user_agent
  bool follow_links = false;
  Setting<long long> max_depth = 1;
  Setting<long long> max_pages = 25;
  std::string socks_proxy = "socks5://127.0.0.1:9050";
  // The browser's, in place of the configuration's.
  Setting<long long> viewport_width = 1440;
  Setting<long long> min_height = 900;
  Setting<long long> max_height = 20000;
  Setting<long long> timeout_ms = 30000;
  // The earlier run's JSON log that this run's changes are measured against, relative to the
  // working folder; empty: the newest fitting run of the same logs folder (see run_changes.h).
  // The window leaves it empty; the command line's --compare-with sets it.
  std::string compare_with;
  // The JSON log of an interrupted run to go on with (see run_journal.h); empty: a new run. The
  // command line's --resume sets it, with the fields as that run's journal gives them.
  std::string resume_log;
  // The run is shared by many machines through the Redis server at this URL (redis://HOST:PORT[/DB]):
  // this process is its coordinator (see queue_scheduler.h). Empty: one process captures it all.
  std::string queue;
  // This process is a worker of the runs on the Redis server at this URL (see queue_capture.h),
  // not a run of its own; its Output Base Dir is the folder it shares with their coordinators.
  std::string worker;
  // A worker ends once no page is left to take in the runs it joined.
  bool exit_when_idle = false;

  bool operator==(const RunRequest&) const = default;
};

// The configuration's section `section`; throws std::runtime_error
// "configuration section <section> is missing" when it is absent or not an object.
[[nodiscard]] const Json& require_section(const Json& cfg, const char* section);

// A text of the configuration; throws std::runtime_error naming the key when the section or the
// key is missing ("configuration key output.log_dir is missing") or the value is not a text
// ("... is not text").
[[nodiscard]] std::string require_text(const Json& cfg, const char* section, const char* key);

// A flag of the configuration by setting_truth; false when the section or the key is absent.
[[nodiscard]] bool read_flag(const Json& cfg, const char* section, const char* key);

// The four output folder names: output.screenshot_dir, downloads.save_dir, output.log_dir,
// output.report_dir (require_text each, in that order).
struct OutputFolderNames {
  std::string screenshots;
  std::string downloads;
  std::string logs;
  std::string reports;
};
[[nodiscard]] OutputFolderNames read_output_folder_names(const Json& cfg);

// The bounds that a hostile site must not be able to push the run past. Settings of the file
// only; an absent key takes the default.
struct RunLimits {
  CrawlLimits crawl;
  long long max_file_bytes = kDefaultMaxFileBytes;
  long long transfer_timeout_ms = 300000;
};

// Read in this order: crawl.max_body_bytes, crawl.max_links_per_page, crawl.max_attempts (absent:
// -1, the crawl's own default), crawl.parallel_requests, crawl.transfer_timeout_ms,
// downloads.max_file_bytes. Each is a whole number of the file (json_whole_number: 5 and 5.0 read
// as 5; 5.7 and "5" are refused); crawl.parallel_requests is a count (see read_capture_schedule;
// absent: kDefaultParallelRequests).
// Throws std::runtime_error "configuration key <section>.<key> is not a whole number" for the
// first key that cannot be read.
[[nodiscard]] RunLimits read_limits(const Json& cfg);

// How a run schedules its captures: browser.parallel_captures (a count, absent: 1) and
// browser.launch_ahead (a flag). A count is a whole number of the file, as the bounds of read_limits
// are, and anything below 1 counts as 1. Throws std::runtime_error
// "configuration key browser.parallel_captures is not a whole number".
struct CaptureSchedule {
  long long parallel_captures = 1;
  bool launch_ahead = false;
};
[[nodiscard]] CaptureSchedule read_capture_schedule(const Json& cfg);

// What a run keeps as evidence of its captures. Settings of the file only.
struct EvidenceSettings {
  // evidence.archive: the run's web archive and what it records. Absent means on: the outputs of
  // a run without it are unchanged, and a record that nobody can verify is what it mends.
  bool archive = true;
  std::string archive_dir = "archives";               // output.archive_dir, beside the other folders
  long long max_response_bytes = 64LL * 1024 * 1024;  // evidence.max_response_bytes, per body
  long long max_page_bytes = 512LL * 1024 * 1024;     // evidence.max_page_bytes, per page
  std::vector<std::string> timestamp_urls;            // evidence.timestamp_urls: RFC 3161 authorities
};

// Read in this order: evidence.archive (absent: true; else by setting_truth), output.archive_dir
// (a text), evidence.max_response_bytes and evidence.max_page_bytes (whole numbers, as
// read_limits reads its bounds), evidence.timestamp_urls (a list of texts; absent or null: none).
// Throws std::runtime_error naming the first key that cannot be read.
[[nodiscard]] EvidenceSettings read_evidence_settings(const Json& cfg);

// How a run on Redis keeps its leases and its politeness, and the server's password. Settings of the
// file only (queue.lease_ms and queue.host_captures also by --set): queue.lease_ms, how long a
// page's capture lives without its worker renewing it (a whole number of milliseconds, at least
// 1000; absent: 30000); queue.host_captures, how many captures of one host may run at once across
// all machines (a count, at least 1; absent: 4); queue.password, the Redis password (a text;
// absent or empty: none). Throws std::runtime_error naming the first key that cannot be read.
struct QueueSettings {
  long long lease_ms = 30000;
  long long host_captures = 4;
  std::optional<std::string> password;
};
[[nodiscard]] QueueSettings read_queue_settings(const Json& cfg);

// changes.compare: whether a run that captured a page compares itself with an earlier run (see
// run_changes.h). A setting of the file only; absent means on (as evidence.archive), else by
// setting_truth.
[[nodiscard]] bool read_changes_compare(const Json& cfg);

// The user agent of the run's requests and browsers: the one typed into the window, trimmed,
// when there is one; else the browser section's user_agent (absent or null: none, ""). Throws
// std::runtime_error "configuration key browser.user_agent is not text" when it is needed and is
// neither a text nor null.
[[nodiscard]] std::string run_user_agent(std::string_view typed, const Json& browser_section);

}  // namespace skimrook
