/*
 * Pins the exact JSON form of the run log: key order, null versus empty text, number formatting,
 * and the reading back of page records. The tests build records with the make_ functions, fill in
 * some fields, convert them with to_json and then compare the dump_json text or the key list.
 * Pages also go the other way, through parse_json and page_from_json, and must equal the record
 * they came from. The tests share no changing state, so they can run in any order.
 */
#include "run_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_printing.h"

using skimrook::Json;

namespace {

// Follows the object's own iteration order, so comparing the result with a list checks the order
// as well as the presence of keys. This relies on Json keeping insertion order: with sorted keys a
// run would begin with crawl_log, not run_id.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(RunRecord, RecordsHaveTheirKeysInOrder) {
  skimrook::RunSettings settings;
  settings.url = "https://example.com/";
  // Only url was set, so the other seven settings in the expected text are the defaults of
  // RunSettings. The comparison is on the whole text, so indentation and the form of empty lists
  // count too.
  const skimrook::RunRecord run =
      skimrook::make_run_record("2024-06-01_120000", "2024-06-01T12:00:00.123456+02:00", settings);
  EXPECT_EQ(skimrook::dump_json(skimrook::to_json(run)), R"({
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

  // Holds the record already converted, so that different record types fit in one table.
  struct Case {
    const char* name;
    Json record;
    std::vector<std::string> keys;
  };
  // The two page forms differ in order as well as in keys: the stopped form starts with status and
  // has no error key. A failed crawl entry has the keys of a fetched one with error added at the
  // end. No page here has a depth, so that key is absent.
  const std::vector<Case> cases = {
      {"captured page",
       to_json(skimrook::make_page_result("u", "s.png")),
       {"url_requested", "url_final", "title", "page_height", "screenshot", "status", "elapsed_ms", "error"}},
      {"stopped page",
       to_json(skimrook::make_stopped_page("u", "s.png")),
       {"status", "url_requested", "url_final", "title", "page_height", "elapsed_ms", "screenshot"}},
      {"file",
       to_json(skimrook::make_file_result("u")),
       {"url", "status", "saved_to", "size_bytes", "content_type", "error"}},
      {"fetched",
       to_json(skimrook::make_crawl_fetched("u", "f", 0, 200, "")),
       {"url", "final_url", "depth", "status_code", "content_type"}},
      {"failed",
       to_json(skimrook::make_crawl_failed("u", 1, "boom")),
       {"url", "final_url", "depth", "status_code", "content_type", "error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.record), c.keys) << c.name;
}

TEST(RunRecord, StartingValues) {
  // A new page counts as failed until its status is set, yet its error text is null. A status of
  // error therefore does not imply a message.
  skimrook::PageResult page = skimrook::make_page_result("https://e.com/", "shots/001.png");
  EXPECT_EQ(page.status, skimrook::PageStatus::error);
  EXPECT_TRUE(to_json(page)["status"] == "error");
  EXPECT_TRUE(to_json(page)["url_final"].is_null());
  EXPECT_TRUE(to_json(page)["error"].is_null());
  page.depth = 2;  // the run adds the depth last
  EXPECT_EQ(keys_of(to_json(page)).back(), "depth");

  // The stopped form repeats the requested address as the final one and writes empty texts, not
  // null or 0, for title, height and time.
  skimrook::PageResult stopped = skimrook::make_stopped_page("https://e.com/", "shots/001.png");
  EXPECT_EQ(skimrook::dump_json(to_json(stopped)), R"({
  "status": "stopped",
  "url_requested": "https://e.com/",
  "url_final": "https://e.com/",
  "title": "",
  "page_height": "",
  "elapsed_ms": "",
  "screenshot": "shots/001.png"
})");
  stopped.depth = 1;
  EXPECT_EQ(keys_of(to_json(stopped)).back(), "depth");

  // What a failed fetch never learned is written as null, so its keys stay in place.
  EXPECT_EQ(skimrook::dump_json(to_json(skimrook::make_crawl_failed("https://e.com/x", 1, "Timeout"))), R"({
  "url": "https://e.com/x",
  "final_url": null,
  "depth": 1,
  "status_code": null,
  "content_type": null,
  "error": "Timeout"
})");
  const Json fetched = to_json(skimrook::make_crawl_fetched("https://e.com/", "https://e.com/a", 0, 200, "text/html"));
  EXPECT_EQ(fetched["status_code"], 200);
  EXPECT_EQ(fetched["content_type"], "text/html");
  const Json file = to_json(skimrook::make_file_result("https://e.com/a.pdf"));
  EXPECT_EQ(file["status"], "error");
  // An unknown size is null, which keeps it apart from a file of 0 bytes.
  EXPECT_TRUE(file["size_bytes"].is_null());
}

// Every value of both page forms, a download and a crawl entry, written as the log writes them.
TEST(RunRecord, FilledRecordsAsTheLogWritesThem) {
  skimrook::PageResult page = skimrook::make_page_result("https://e.com/", "shots/001.png");
  page.url_final = "https://e.com/home";
  // The two bytes are the UTF-8 form of U+00E9. The log text is plain ASCII, so the expected raw
  // string holds the six characters of the escape.
  page.title = "Caf\xc3\xa9";
  page.page_height = 2400;
  page.status = skimrook::PageStatus::success;
  page.elapsed_ms = 1534;
  // Depth 0 is a set value and is written; only an unset depth leaves the key out.
  page.depth = 0;
  EXPECT_EQ(skimrook::dump_json(to_json(page)), R"({
  "url_requested": "https://e.com/",
  "url_final": "https://e.com/home",
  "title": "Caf\u00e9",
  "page_height": 2400,
  "screenshot": "shots/001.png",
  "status": "success",
  "elapsed_ms": 1534,
  "error": null,
  "depth": 0
})");

  skimrook::FileResult file = skimrook::make_file_result("https://e.com/a.pdf");
  file.status = skimrook::FileStatus::downloaded;
  file.saved_to = "/out/downloads/a.pdf";
  // 5 * 2^32 is 21474836480, too large for 32 bits, so a narrowed size would show. The LL is
  // needed because shifting a 32-bit int by 32 is undefined.
  file.size_bytes = 5LL << 32;
  file.content_type = "";
  EXPECT_EQ(skimrook::dump_json(to_json(file)), R"({
  "url": "https://e.com/a.pdf",
  "status": "downloaded",
  "saved_to": "/out/downloads/a.pdf",
  "size_bytes": 21474836480,
  "content_type": "",
  "error": null
})");

  skimrook::RunRecord run = skimrook::make_run_record("id", "t", skimrook::RunSettings{});
  run.pages.push_back(skimrook::make_stopped_page("u", "s.png"));
  run.files.push_back(skimrook::make_file_result("f"));
  run.crawl_log.push_back(skimrook::make_crawl_fetched("u", "u", 0, 200, "text/html"));
  run.errors.push_back("Run stopped by user.");
  const Json json = to_json(run);
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"run_id", "started_at", "settings", "pages", "files", "crawl_log", "errors"}));
  // Entries inside a run must have the same form as when converted alone.
  EXPECT_EQ(json["pages"][0], to_json(run.pages[0]));
  EXPECT_EQ(json["files"][0], to_json(run.files[0]));
  EXPECT_EQ(json["crawl_log"][0], to_json(run.crawl_log[0]));
  EXPECT_EQ(json["errors"], Json::array({"Run stopped by user."}));
}

// The capture child's page record comes back from its JSON form as it went: both forms, with and
// without a depth; a record missing a key of its form, or with a value of another type, is refused.
TEST(RunRecord, PagesReadBackFromTheirJsonForm) {
  skimrook::PageResult captured = skimrook::make_page_result("https://e.com/", "shots/001.png");
  captured.url_final = "https://e.com/";
  captured.title = "";
  captured.page_height = 900;
  captured.status = skimrook::PageStatus::success;
  captured.elapsed_ms = 12;
  skimrook::PageResult failed = skimrook::make_page_result("https://e.com/x", "shots/002.png");
  failed.elapsed_ms = 0;
  failed.error = "net::ERR_CONNECTION_REFUSED";
  failed.depth = 3;
  const skimrook::PageResult stopped = skimrook::make_stopped_page("https://e.com/y", "shots/003.png");
  for (const auto& page : {captured, failed, stopped, skimrook::make_page_result("", "")}) {
    SCOPED_TRACE(to_json(page).dump());
    // The parsed text, as the supervisor reads it, holds non-negative numbers as unsigned ones.
    const auto back = skimrook::page_from_json(skimrook::parse_json(skimrook::dump_json(to_json(page))));
    // ASSERT leaves the test here, since the next check dereferences the optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, page);
  }

  const Json good = to_json(captured);
  // Works on a copy, so good stays whole for the following rows.
  const auto without = [&good](const char* key) {
    Json j = good;
    j.erase(key);
    return j;
  };
  // Takes the record by value and overwrites the key or adds it, as with depth, which good does
  // not have.
  const auto with = [](Json j, const char* key, Json value) {
    j[key] = std::move(value);
    return j;
  };
  // A missing url_final is refused although a null one is accepted, as the failed page above
  // shows. In the stopped form the mere presence of error is enough for refusal, even with null.
  // Depth may be absent, but a present one must be a number.
  const std::vector<std::pair<const char*, Json>> refused = {
      {"not an object", Json::array()},
      {"no status", without("status")},
      {"unknown status", with(good, "status", "ok")},
      {"no error key", without("error")},
      {"no url_final key", without("url_final")},
      {"height as text", with(good, "page_height", "900")},
      {"height as a real", with(good, "page_height", 900.5)},
      {"title as a number", with(good, "title", 1)},
      {"stopped form with a height", with(to_json(stopped), "page_height", 5)},
      {"stopped form with an error", with(to_json(stopped), "error", nullptr)},
      {"depth as text", with(good, "depth", "1")},
  };
  for (const auto& [what, json] : refused) EXPECT_FALSE(skimrook::page_from_json(json).has_value()) << what;
}

// These words go into the log and are read back by page_from_json, so renaming one changes the
// format.
TEST(RunRecord, StatusTexts) {
  EXPECT_EQ(skimrook::status_text(skimrook::PageStatus::error), "error");
  EXPECT_EQ(skimrook::status_text(skimrook::PageStatus::success), "success");
  EXPECT_EQ(skimrook::status_text(skimrook::PageStatus::stopped), "stopped");
  EXPECT_EQ(skimrook::status_text(skimrook::FileStatus::error), "error");
  EXPECT_EQ(skimrook::status_text(skimrook::FileStatus::downloaded), "downloaded");
}

}  // namespace
