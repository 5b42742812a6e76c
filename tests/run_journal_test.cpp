// The run's journal as a run writes it: its lines in order (start, crawl, one per finished page,
// end), the same record as the JSON log when read back, and no secret of the configuration in it.

#include "run_journal.h"

#include <gtest/gtest.h>

#include "capture_test_support.h"
#include "pipeline_harness.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::html_page;
using test::LocalServer;
using test::read_text;

// Browser profiles and capture folders of this program go under one private folder.
const test::PrivateTmpRoot tmp_root;

TEST(RunJournal, TheConfigurationLosesItsSecrets) {
  struct Case {
    const char* name;
    Json config;
    Json kept;
  };
  const Case cases[] = {
      {"the control password", Json{{"tor", Json{{"enabled", true}, {"password", "hunter2"}, {"control_port", 9051}}}},
       Json{{"tor", Json{{"enabled", true}, {"control_port", 9051}}}}},
      {"a proxy's user and password", Json{{"tor", Json{{"socks_proxy", "socks5h://me:hunter2@127.0.0.1:9050"}}}},
       Json{{"tor", Json{{"socks_proxy", "socks5h://127.0.0.1:9050"}}}}},
      {"a time-stamp authority's login",
       Json{{"evidence", Json{{"timestamp_urls", Json::array({"https://u:hunter2@tsa.example/stamp?a=b@c"})}}}},
       Json{{"evidence", Json{{"timestamp_urls", Json::array({"https://tsa.example/stamp?a=b@c"})}}}}},
      {"addresses without a login stay",
       Json{{"tor", Json{{"socks_proxy", "socks5://127.0.0.1:9050"}}}, {"crawl", Json{{"max_pages", 3}}}},
       Json{{"tor", Json{{"socks_proxy", "socks5://127.0.0.1:9050"}}}, {"crawl", Json{{"max_pages", 3}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_without_secrets(c.config), c.kept);
  }
}

TEST(RunJournal, ARunJournalsEachStepAndReadsBackAsItsLog) {
  LocalServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Home", {"/a", "/b"}), "text/html");
  });
  for (const char* path : {"/a", "/b"}) {
    srv.server().Get(path, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("Leaf", {}), "text/html");
    });
  }
  srv.start();
  test::RunHarness h(srv.url("/"));
  h.request.follow_links = true;
  h.request.max_depth = 1;
  // A password the journal must never hold, here and in the proxy's address.
  h.cfg.with([](Json& cfg) {
    cfg["tor"]["password"] = "journal-must-not-keep-this";
    cfg["tor"]["socks_proxy"] = "socks5h://user:journal-must-not-keep-this@127.0.0.1:9";
  });
  const RunEndedEvent ended = h.run();
  EXPECT_EQ(ended.pages_captured, 3);
  const auto [log_path, report_path] = test::saved_paths(h.drain());
  ASSERT_FALSE(log_path.empty());
  const fs::path journal = journal_path_of_log(log_path);
  const std::string text = read_text(journal);
  EXPECT_EQ(text.find("journal-must-not-keep-this"), std::string::npos) << text;

  const JournalLines lines = read_journal(journal);
  std::vector<std::string> kinds;
  for (const Json& line : lines.lines) kinds.push_back(line["journal"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "crawl", "page", "page", "page", "end"}));
  EXPECT_FALSE(lines.torn);
  // The archive's WARC only grows from line to line.
  long long end = 0;
  for (const Json& line : lines.lines) {
    if (!line.contains("warc_end")) continue;
    ASSERT_TRUE(line["warc_end"].is_number_integer()) << line;
    EXPECT_GT(line["warc_end"].get<long long>(), end);
    end = line["warc_end"].get<long long>();
  }

  // Read back, the journal gives the log's record (the end line makes it a run that ended).
  const JournalState state = read_journal_state(journal);
  const Json log = parse_json(read_text(log_path));
  EXPECT_TRUE(state.ended);
  EXPECT_EQ(state.run_id, log["run_id"]);
  EXPECT_EQ(state.started_at, log["started_at"]);
  EXPECT_EQ(to_json(state.settings), log["settings"]);
  EXPECT_EQ(state.base, h.base().string());
  ASSERT_EQ(state.finished.size(), 3U);
  for (std::size_t i = 0; i < state.finished.size(); ++i) {
    EXPECT_EQ(state.finished[i].number, static_cast<long long>(i) + 1);
    EXPECT_EQ(to_json(state.finished[i].page), log["pages"][i]);
  }
  Json crawl_log = Json::array();
  for (const CrawlEntry& entry : state.crawl_log) crawl_log.push_back(to_json(entry));
  EXPECT_EQ(crawl_log, log["crawl_log"]);
  EXPECT_EQ(state.pages.size(), 3U);
  EXPECT_NE(resumable_run(log_path).error().find("has already finished"), std::string::npos);
}

}  // namespace
}  // namespace skimrook
