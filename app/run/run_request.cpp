#include "run_request.h"

#include <algorithm>
#include <stdexcept>

#include "utf8.h"
#include "value_reading.h"

namespace skimrook {
namespace {

bool has_section(const Json& cfg, const char* section) {
  return cfg.is_object() && cfg.contains(section) && cfg[section].is_object();
}

std::runtime_error not_whole(const char* section, const char* key) {
  return std::runtime_error(std::string("configuration key ") + section + "." + key + " is not a whole number");
}

// A whole number of the file (json_whole_number: 5 and 5.0, not 5.7 or "5"): `fallback` when the
// section or the key is absent.
long long read_whole(const Json& cfg, const char* section, const char* key, long long fallback) {
  if (!has_section(cfg, section) || !cfg[section].contains(key)) return fallback;
  if (const auto whole = json_whole_number(cfg[section][key])) return *whole;
  throw not_whole(section, key);
}

// A count such as browser.parallel_captures: a whole number, and anything below 1 counts as 1.
long long read_count(const Json& cfg, const char* section, const char* key, long long fallback) {
  return std::max(1LL, read_whole(cfg, section, key, fallback));
}

}  // namespace

const Json& require_section(const Json& cfg, const char* section) {
  if (!has_section(cfg, section)) {
    throw std::runtime_error(std::string("configuration section ") + section + " is missing");
  }
  return cfg[section];
}

std::string require_text(const Json& cfg, const char* section, const char* key) {
  const Json& sec = require_section(cfg, section);
  if (!sec.contains(key)) {
    throw std::runtime_error(std::string("configuration key ") + section + "." + key + " is missing");
  }
  if (!sec[key].is_string()) {
    throw std::runtime_error(std::string("configuration key ") + section + "." + key + " is not text");
  }
  return sec[key].get<std::string>();
}

bool read_flag(const Json& cfg, const char* section, const char* key) {
  if (!has_section(cfg, section)) return false;
  const Json& sec = cfg[section];
  return sec.contains(key) && setting_truth(sec[key]);
}

OutputFolderNames read_output_folder_names(const Json& cfg) {
  OutputFolderNames names;
  names.screenshots = require_text(cfg, "output", "screenshot_dir");
  names.downloads = require_text(cfg, "downloads", "save_dir");
  names.logs = require_text(cfg, "output", "log_dir");
  names.reports = require_text(cfg, "output", "report_dir");
  return names;
}

RunLimits read_limits(const Json& cfg) {
  RunLimits limits;
  limits.crawl.max_body_bytes = read_whole(cfg, "crawl", "max_body_bytes", kDefaultMaxBodyBytes);
  limits.crawl.max_links_per_page = read_whole(cfg, "crawl", "max_links_per_page", kDefaultMaxLinksPerPage);
  limits.crawl.max_attempts = read_whole(cfg, "crawl", "max_attempts", -1);
  // Unlike the bounds, an absent key does not mean one at a time: the result is the same either way.
  limits.crawl.parallel_requests = read_count(cfg, "crawl", "parallel_requests", kDefaultParallelRequests);
  limits.transfer_timeout_ms = read_whole(cfg, "crawl", "transfer_timeout_ms", limits.transfer_timeout_ms);
  limits.max_file_bytes = read_whole(cfg, "downloads", "max_file_bytes", kDefaultMaxFileBytes);
  return limits;
}

EvidenceSettings read_evidence_settings(const Json& cfg) {
  EvidenceSettings evidence;
  if (has_section(cfg, "evidence") && cfg["evidence"].contains("archive")) {
    evidence.archive = setting_truth(cfg["evidence"]["archive"]);
  }
  if (has_section(cfg, "output") && cfg["output"].contains("archive_dir")) {
    evidence.archive_dir = require_text(cfg, "output", "archive_dir");
  }
  evidence.max_response_bytes = read_whole(cfg, "evidence", "max_response_bytes", evidence.max_response_bytes);
  evidence.max_page_bytes = read_whole(cfg, "evidence", "max_page_bytes", evidence.max_page_bytes);
  if (has_section(cfg, "evidence") && cfg["evidence"].contains("timestamp_urls") &&
      !cfg["evidence"]["timestamp_urls"].is_null()) {
    const Json& urls = cfg["evidence"]["timestamp_urls"];
    const auto refuse = [] {
      return std::runtime_error("configuration key evidence.timestamp_urls is not a list of texts");
    };
    if (!urls.is_array()) throw refuse();
    for (const Json& url : urls) {
      if (!url.is_string()) throw refuse();
      evidence.timestamp_urls.push_back(url.get<std::string>());
    }
  }
  return evidence;
}

QueueSettings read_queue_settings(const Json& cfg) {
  QueueSettings queue;
  queue.lease_ms = read_whole(cfg, "queue", "lease_ms", queue.lease_ms);
  if (queue.lease_ms < 1000) throw std::runtime_error("configuration key queue.lease_ms is below 1000");
  queue.host_captures = read_whole(cfg, "queue", "host_captures", queue.host_captures);
  if (queue.host_captures < 1) throw std::runtime_error("configuration key queue.host_captures is below 1");
  if (has_section(cfg, "queue") && cfg["queue"].contains("password") && !cfg["queue"]["password"].is_null()) {
    const std::string password = require_text(cfg, "queue", "password");
    if (!password.empty()) queue.password = password;
  }
  return queue;
}

bool read_changes_compare(const Json& cfg) {
  if (has_section(cfg, "changes") && cfg["changes"].contains("compare"))
    return setting_truth(cfg["changes"]["compare"]);
  return true;
}

CaptureSchedule read_capture_schedule(const Json& cfg) {
  CaptureSchedule schedule;
  schedule.parallel_captures = read_count(cfg, "browser", "parallel_captures", 1);
  schedule.launch_ahead = read_flag(cfg, "browser", "launch_ahead");
  return schedule;
}

std::string run_user_agent(std::string_view typed, const Json& browser_section) {
  const std::string agent = trim(typed);
  if (!agent.empty()) return agent;
  const Json* stored = browser_section.contains("user_agent") ? &browser_section["user_agent"] : nullptr;
  if (stored != nullptr && !stored->is_null() && !stored->is_string()) {
    throw std::runtime_error("configuration key browser.user_agent is not text");
  }
  return stored != nullptr && stored->is_string() ? stored->get<std::string>() : std::string();
}

}  // namespace skimrook
