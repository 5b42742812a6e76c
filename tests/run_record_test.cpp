#include "run_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using skimrook::Json;

namespace {

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(RunRecord, RecordsHaveTheirKeysInOrder) {
  skimrook::RunSettings settings;
  settings.url = "https://example.com/";
  const Json run = skimrook::make_run_record("2024-06-01_120000", "2024-06-01T12:00:00.123456+02:00", settings);
  EXPECT_EQ(skimrook::dump_json(run), R"({
  "run_id": "2024-06-01_120000",
  "started_at": "2024-06-01T12:00:00.123456+02:00",
  "settings": {
    "url": "https://example.com/",
    "tor_enabled": true,
    "rotate_before_each_page": false,
    "follow_links": false,
    "same_domain_only": true,
    "download_files": false,
    "max_depth": 1,
    "max_pages": 25
  },
  "pages": [],
  "files": [],
  "crawl_log": [],
  "errors": []
})");

  struct Case {
    const char* name;
    Json record;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"captured page",
       skimrook::make_page_result("u", "s.png"),
       {"url_requested", "url_final", "title", "page_height", "screenshot", "status", "elapsed_ms", "error"}},
      {"stopped page",
       skimrook::make_stopped_page("u", "s.png"),
       {"status", "url_requested", "url_final", "title", "page_height", "elapsed_ms", "screenshot"}},
      {"file", skimrook::make_file_result("u"), {"url", "status", "saved_to", "size_bytes", "content_type", "error"}},
      {"fetched",
       skimrook::make_crawl_fetched("u", "f", 0, 200, ""),
       {"url", "final_url", "depth", "status_code", "content_type"}},
      {"failed",
       skimrook::make_crawl_failed("u", 1, "boom"),
       {"url", "final_url", "depth", "status_code", "content_type", "error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.record), c.keys) << c.name;
}

TEST(RunRecord, StartingValues) {
  Json page = skimrook::make_page_result("https://e.com/", "shots/001.png");
  EXPECT_EQ(page["status"], "error");
  EXPECT_TRUE(page["url_final"].is_null());
  EXPECT_TRUE(page["error"].is_null());
  page["depth"] = 2;  // the run adds the depth last
  EXPECT_EQ(keys_of(page).back(), "depth");

  const Json stopped = skimrook::make_stopped_page("https://e.com/", "shots/001.png");
  EXPECT_EQ(skimrook::dump_json(stopped), R"({
  "status": "stopped",
  "url_requested": "https://e.com/",
  "url_final": "https://e.com/",
  "title": "",
  "page_height": "",
  "elapsed_ms": "",
  "screenshot": "shots/001.png"
})");

  EXPECT_EQ(skimrook::dump_json(skimrook::make_crawl_failed("https://e.com/x", 1, "Timeout")), R"({
  "url": "https://e.com/x",
  "final_url": null,
  "depth": 1,
  "status_code": null,
  "content_type": null,
  "error": "Timeout"
})");
  const Json fetched = skimrook::make_crawl_fetched("https://e.com/", "https://e.com/a", 0, 200, "text/html");
  EXPECT_EQ(fetched["status_code"], 200);
  EXPECT_EQ(fetched["content_type"], "text/html");
  const Json file = skimrook::make_file_result("https://e.com/a.pdf");
  EXPECT_EQ(file["status"], "error");
  EXPECT_TRUE(file["size_bytes"].is_null());
}

}  // namespace
