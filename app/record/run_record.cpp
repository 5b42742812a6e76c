#include "run_record.h"

#include <string>

namespace skimrook {

// Every constructor sets its keys in the order the run log writes them; ordered_json keeps
// insertion order, so a key added later by the run (such as `depth`) lands at the end.

PageResult make_page_result(std::string_view url_requested, std::string_view screenshot) {
  PageResult r = Json::object();
  r["url_requested"] = std::string(url_requested);
  r["url_final"] = nullptr;
  r["title"] = nullptr;
  r["page_height"] = nullptr;
  r["screenshot"] = std::string(screenshot);
  r["status"] = "error";
  r["elapsed_ms"] = nullptr;
  r["error"] = nullptr;
  return r;
}

PageResult make_stopped_page(std::string_view url, std::string_view screenshot) {
  PageResult r = Json::object();
  r["status"] = "stopped";
  r["url_requested"] = std::string(url);
  r["url_final"] = std::string(url);
  r["title"] = "";
  r["page_height"] = "";
  r["elapsed_ms"] = "";
  r["screenshot"] = std::string(screenshot);
  return r;
}

FileResult make_file_result(std::string_view url) {
  FileResult r = Json::object();
  r["url"] = std::string(url);
  r["status"] = "error";
  r["saved_to"] = nullptr;
  r["size_bytes"] = nullptr;
  r["content_type"] = nullptr;
  r["error"] = nullptr;
  return r;
}

CrawlEntry make_crawl_fetched(std::string_view url, std::string_view final_url, long long depth, long status_code,
                              std::string_view content_type) {
  CrawlEntry e = Json::object();
  e["url"] = std::string(url);
  e["final_url"] = std::string(final_url);
  e["depth"] = depth;
  e["status_code"] = status_code;
  e["content_type"] = std::string(content_type);
  return e;
}

CrawlEntry make_crawl_failed(std::string_view url, long long depth, std::string_view error) {
  CrawlEntry e = Json::object();
  e["url"] = std::string(url);
  e["final_url"] = nullptr;
  e["depth"] = depth;
  e["status_code"] = nullptr;
  e["content_type"] = nullptr;
  e["error"] = std::string(error);
  return e;
}

RunRecord make_run_record(std::string_view run_id, std::string_view started_at, const RunSettings& settings) {
  Json s = Json::object();
  s["url"] = settings.url;
  s["tor_enabled"] = settings.tor_enabled;
  s["rotate_before_each_page"] = settings.rotate_before_each_page;
  s["follow_links"] = settings.follow_links;
  s["same_domain_only"] = settings.same_domain_only;
  s["download_files"] = settings.download_files;
  s["max_depth"] = settings.max_depth;
  s["max_pages"] = settings.max_pages;

  RunRecord r = Json::object();
  r["run_id"] = std::string(run_id);
  r["started_at"] = std::string(started_at);
  r["settings"] = std::move(s);
  r["pages"] = Json::array();
  r["files"] = Json::array();
  r["crawl_log"] = Json::array();
  r["errors"] = Json::array();
  return r;
}

}  // namespace skimrook
