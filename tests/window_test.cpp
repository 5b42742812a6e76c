// The main window under X (the test command provides DISPLAY, e.g. Xvfb), driven through its Tcl
// interpreter by the fixture of window_fixture.h: defaults, Save Config, the folder chooser, event
// polling, page rows, the error handlers, and start-up failures of the real program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_process.h"
#include "config_manager.h"
#include "pipeline_harness.h"
#include "run_record.h"
#include "skimrook_app.h"
#include "test_fixtures.h"
#include "utils.h"
#include "window_fixture.h"

namespace skimrook {
namespace {

using test::read_text;
using test::require_display;
using test::TempDir;
using test::WindowFixture;
using test::write_text;
namespace fs = std::filesystem;

const std::string kGeneral = widgets::kTabGeneral;
const std::string kTor = widgets::kTabTor;
const std::string kBrowser = widgets::kTabBrowser;
const std::string kCrawl = widgets::kTabCrawl;

const char* kDefaultUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36";

Json file_json(const fs::path& path) { return parse_json(read_text(path)); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { require_display(); }
  TempDir dir;
};

TEST_F(WindowTest, FreshStartShowsEveryDefault) {
  WindowFixture w(dir);
  ASSERT_TRUE(fs::exists(dir / ".config.json")) << "a missing configuration is created with the defaults";

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"url_var", SkimrookApp::kDefaultStartUrl},
      {"ua_var", kDefaultUserAgent},
      {"proxy_enabled_var", "1"},
      {"rotate_var", "0"},
      {"follow_links_var", "0"},
      {"same_domain_var", "1"},
      {"downloads_var", "0"},
      {"max_depth_var", "1"},
      {"max_pages_var", "25"},
      {"proxy_var", "socks5://127.0.0.1:9050"},
      {"control_host_var", "127.0.0.1"},
      {"control_port_var", "9051"},
      {"password_var", ""},
      {"width_var", "1440"},
      {"min_height_var", "900"},
      {"max_height_var", "20000"},
      {"timeout_var", "30000"},
      {"output_dir_var", dir.path().string()},
      {"status_var", "Ready."},
      {"progress_var", "0.0"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(w.var(name), value) << name;
    EXPECT_EQ(w.app().fields.text(name), value) << name << " in the mirror the worker reads";
  }

  // What the widgets show.
  EXPECT_EQ(w.eval(kGeneral + ".url get"), SkimrookApp::kDefaultStartUrl);
  EXPECT_EQ(w.eval(kGeneral + ".url cget -width"), "40");
  EXPECT_EQ(w.eval(std::string(widgets::kOutputDirEntry) + " get"), dir.path().string());
  EXPECT_EQ(w.eval(kTor + ".proxy get"), "socks5://127.0.0.1:9050");
  EXPECT_EQ(w.eval(kTor + ".password cget -show"), "*");
  EXPECT_EQ(w.eval(kBrowser + ".timeout get"), "30000");
  EXPECT_EQ(w.eval(kCrawl + ".max_pages get"), "25");
  EXPECT_EQ(w.eval(kGeneral + ".proxy_enabled instate selected"), "1");
  EXPECT_EQ(w.eval(kGeneral + ".rotate instate selected"), "0");
  EXPECT_EQ(w.eval(kCrawl + ".same_domain instate selected"), "1");
  EXPECT_EQ(w.eval(std::string(widgets::kStatusLabel) + " cget -text"), "Ready.");

  // Title, size, tabs, buttons, table headings.
  EXPECT_EQ(w.eval("wm title ."), "Skimrook Version 1.2");
  EXPECT_EQ(w.eval("wm minsize ."), "980 700");
  EXPECT_EQ(w.eval("winfo width ."), "1200");
  EXPECT_EQ(w.eval("winfo height ."), "820");
  const std::string nb = widgets::kNotebook;
  EXPECT_EQ(w.eval(nb + " index current"), "0");
  std::vector<std::string> tabs;
  for (int i = 0; i < 4; ++i) tabs.push_back(w.eval(nb + " tab " + std::to_string(i) + " -text"));
  EXPECT_EQ(tabs, (std::vector<std::string>{"General", "Tor", "Browser", "Crawl"}));
  EXPECT_EQ(w.eval(std::string(widgets::kStartButton) + " cget -text"), "Start Run");
  EXPECT_EQ(w.eval(std::string(widgets::kStopButton) + " cget -text"), "Stop");
  EXPECT_EQ(w.eval(std::string(widgets::kSaveButton) + " cget -text"), "Save Config");
  EXPECT_EQ(w.eval(std::string(widgets::kRotateButton) + " cget -text"), "Rotate Now");
  std::vector<std::string> headings;
  for (const auto& col : w.list(w.eval(w.app().tree + " cget -columns"))) {
    headings.push_back(w.eval(w.app().tree + " heading " + col + " -text") + "/" +
                       w.eval(w.app().tree + " column " + col + " -width"));
  }
  EXPECT_EQ(headings,
            (std::vector<std::string>{"Status/80", "Title/220", "Url/300", "Height/80", "Ms/80", "Screenshot/260"}));
  EXPECT_EQ(w.eval("ttk::style theme use"), "clam");
  EXPECT_EQ(w.log(), "");
  EXPECT_TRUE(w.rows().empty());
}

TEST_F(WindowTest, WideningTheWindowWidensOnlyTheRightPanel) {
  WindowFixture w(dir);
  const std::string left_before = w.eval(std::string("winfo width ") + widgets::kLeft);
  const int right_before = std::stoi(w.eval(std::string("winfo width ") + widgets::kRight));
  w.eval("wm geometry . 1260x820\nupdate");
  EXPECT_EQ(w.eval(std::string("winfo width ") + widgets::kLeft), left_before);
  EXPECT_EQ(std::stoi(w.eval(std::string("winfo width ") + widgets::kRight)), right_before + 60);
}

TEST_F(WindowTest, FieldEditsReachTheMirrorAtOnce) {
  WindowFixture w(dir);
  const LiveSettings& live = w.app().live;
  w.type_into(kTor + ".control_port", "9151");
  EXPECT_EQ(w.app().fields.whole("control_port_var"), 9151);
  EXPECT_EQ(live.tor_control().port.value(), 9151);
  w.eval(kGeneral + ".rotate invoke");
  EXPECT_TRUE(w.app().fields.boolean("rotate_var"));
  EXPECT_TRUE(live.rotate_before_each_page());
  w.eval(kGeneral + ".proxy_enabled invoke");
  EXPECT_FALSE(w.app().fields.boolean("proxy_enabled_var"));
  EXPECT_FALSE(live.tor_enabled());
  // The other fields a run reads again while it runs.
  w.eval(kCrawl + ".downloads invoke");
  EXPECT_TRUE(live.download_files());
  w.eval(kCrawl + ".same_domain invoke");
  EXPECT_FALSE(live.same_domain_only());
  w.type_into(kTor + ".control_host", " tor.local ");
  w.type_into(kTor + ".password", "secret");
  EXPECT_EQ(live.tor_control().host, " tor.local ");
  EXPECT_EQ(live.tor_control().password, "secret");
  w.type_into(kTor + ".control_port", "port");
  EXPECT_EQ(live.tor_control().port.error(), "expected floating-point number but got \"port\"");
}

// At first start a run would be asked for what RunRequest and LiveSettings hold by default (the
// request the test harnesses start from), except the Output Base Dir and the user agent, which the
// window takes from its folder and the configuration. A number that cannot be read keeps Tcl's
// message until the run uses it.
TEST_F(WindowTest, FreshStartAsksForTheDefaultRun) {
  WindowFixture w(dir);
  RunRequest want;
  want.output_dir = dir.path().string();
  want.user_agent = kDefaultUserAgent;
  EXPECT_TRUE(w.app()._run_request() == want);

  GuardedConfig other;
  const LiveSettings defaults(other);
  const LiveSettings& live = w.app().live;
  EXPECT_EQ(live.tor_enabled(), defaults.tor_enabled());
  EXPECT_EQ(live.rotate_before_each_page(), defaults.rotate_before_each_page());
  EXPECT_EQ(live.download_files(), defaults.download_files());
  EXPECT_EQ(live.same_domain_only(), defaults.same_domain_only());
  EXPECT_EQ(live.tor_control().host, defaults.tor_control().host);
  EXPECT_EQ(live.tor_control().port, defaults.tor_control().port);
  EXPECT_EQ(live.tor_control().password, defaults.tor_control().password);

  w.type_into(kCrawl + ".max_pages", "many");
  w.type_into(kGeneral + ".url", " http://127.0.0.1:9/ ");
  const RunRequest typed = w.app()._run_request();
  EXPECT_EQ(typed.max_pages.error(), "expected floating-point number but got \"many\"");
  EXPECT_EQ(typed.start_url, " http://127.0.0.1:9/ ");  // as typed: the run trims it
}

struct WholeReading {
  const char* typed;
  long long saved;
};

TEST_F(WindowTest, SaveConfigReadsWholeNumbersAsTcl) {
  WindowFixture w(dir);
  const std::vector<WholeReading> table = {
      {"900.7", 900}, {"010", 8}, {"1e3", 1000}, {" 12 ", 12}, {"0x1f", 31}, {"-5", -5}, {"+7", 7}, {"0b101", 5},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.typed);
    w.type_into(kBrowser + ".min_height", row.typed);
    w.type_into(kCrawl + ".max_depth", row.typed);
    w.save();
    const Json saved = file_json(dir / ".config.json");
    EXPECT_EQ(saved["browser"]["min_height"], row.saved);
    EXPECT_EQ(saved["crawl"]["max_depth"], row.saved);
    EXPECT_TRUE(saved["crawl"]["max_depth"].is_number_integer());
  }
  EXPECT_TRUE(w.boxes().empty());
}

TEST_F(WindowTest, SaveConfigWritesEveryFieldTrimmedWhereTheRulesSay) {
  WindowFixture w(dir);
  w.type_into(kGeneral + ".ua", " \t\xe3\x80\x80My Agent/1.0\xc2\xa0 ");  // ideographic and no-break spaces too
  w.type_into(kTor + ".proxy", "  socks5://127.0.0.1:9150 ");
  w.type_into(kTor + ".control_host", " localhost\n");
  w.type_into(kTor + ".control_port", "9151");
  w.type_into(kTor + ".password", "  pass word ");
  w.type_into(kBrowser + ".width", "1280");
  w.type_into(kBrowser + ".max_height", "30000");
  w.type_into(kBrowser + ".timeout", "45000");
  w.type_into(kCrawl + ".max_pages", "3");
  w.eval(kGeneral + ".proxy_enabled invoke\n" + kGeneral + ".rotate invoke\n" + kCrawl + ".follow_links invoke\n" +
         kCrawl + ".same_domain invoke\n" + kCrawl + ".downloads invoke");
  w.save();

  const Json saved = file_json(dir / ".config.json");
  EXPECT_EQ(saved["browser"]["user_agent"], "My Agent/1.0");
  EXPECT_EQ(saved["tor"]["socks_proxy"], "socks5://127.0.0.1:9150");
  EXPECT_EQ(saved["tor"]["control_host"], "localhost");
  EXPECT_EQ(saved["tor"]["control_port"], 9151);
  EXPECT_EQ(saved["tor"]["password"], "  pass word ");
  EXPECT_EQ(saved["tor"]["enabled"], false);
  EXPECT_EQ(saved["tor"]["rotate_before_each_page"], true);
  EXPECT_EQ(saved["browser"]["viewport_width"], 1280);
  EXPECT_EQ(saved["browser"]["max_height"], 30000);
  EXPECT_EQ(saved["browser"]["timeout_ms"], 45000);
  EXPECT_EQ(saved["crawl"]["follow_links"], true);
  EXPECT_EQ(saved["crawl"]["same_domain_only"], false);
  EXPECT_EQ(saved["crawl"]["max_pages"], 3);
  EXPECT_EQ(saved["downloads"]["enabled"], true);
  // Fields that are not part of the configuration stay out of it.
  EXPECT_FALSE(saved.dump().find("example.com") != std::string::npos);
  // The in-memory configuration is what was saved.
  EXPECT_EQ(w.app().cfg.snapshot(), saved);
  EXPECT_TRUE(std::regex_match(w.log(), std::regex(R"(\[\d\d:\d\d:\d\d\] Configuration saved to \.config\.json\n)")))
      << w.log();
  EXPECT_TRUE(w.boxes().empty());
}

TEST_F(WindowTest, SaveConfigAppendsMissingKeysAndKeepsUnknownOnes) {
  write_text(dir / ".config.json", R"({
  "first": {"keep": [1, 2.5, null]},
  "tor": {"zeta": "z", "enabled": "yes", "control_port": 9051.0},
  "browser": {"user_agent": "UA", "custom": {"a": 1}, "headless": false},
  "crawl": {"max_pages": "25", "follow_links": 2},
  "downloads": {"extra": "k", "enabled": false},
  "output": {"screenshot_dir": "shots", "log_dir": "logs", "report_dir": "reports"}
})");
  WindowFixture w(dir);
  // Present keys are taken unchanged, missing ones fall back.
  EXPECT_EQ(w.var("proxy_enabled_var"), "1");
  EXPECT_EQ(w.var("follow_links_var"), "1");
  EXPECT_EQ(w.var("max_pages_var"), "25");
  EXPECT_EQ(w.var("control_port_var"), "9051.0");
  EXPECT_EQ(w.var("proxy_var"), "socks5://127.0.0.1:9050");
  EXPECT_EQ(w.var("width_var"), "1440");
  EXPECT_EQ(w.var("same_domain_var"), "1");

  w.save();
  const Json saved = file_json(dir / ".config.json");
  auto keys = [](const Json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  };
  EXPECT_EQ(keys(saved), (std::vector<std::string>{"first", "tor", "browser", "crawl", "downloads", "output"}));
  EXPECT_EQ(keys(saved["tor"]), (std::vector<std::string>{"zeta", "enabled", "control_port", "rotate_before_each_page",
                                                          "socks_proxy", "control_host", "password"}));
  EXPECT_EQ(keys(saved["browser"]), (std::vector<std::string>{"user_agent", "custom", "headless", "viewport_width",
                                                              "min_height", "max_height", "timeout_ms"}));
  EXPECT_EQ(keys(saved["crawl"]),
            (std::vector<std::string>{"max_pages", "follow_links", "same_domain_only", "max_depth"}));
  EXPECT_EQ(keys(saved["downloads"]), (std::vector<std::string>{"extra", "enabled"}));
  EXPECT_EQ(saved["first"], Json::parse(R"({"keep": [1, 2.5, null]})"));
  EXPECT_EQ(saved["browser"]["custom"], Json::parse(R"({"a": 1})"));
  EXPECT_EQ(saved["tor"]["zeta"], "z");
  EXPECT_EQ(saved["tor"]["enabled"], true);
  EXPECT_EQ(saved["tor"]["control_port"], 9051);
  EXPECT_EQ(saved["crawl"]["max_pages"], 25);
  EXPECT_EQ(saved["crawl"]["follow_links"], true);
  EXPECT_EQ(saved["output"]["screenshot_dir"], "shots");
}

TEST_F(WindowTest, SaveConfigFailureShowsTclMessageAndKeepsTheFile) {
  WindowFixture w(dir);
  const std::string before = read_text(dir / ".config.json");
  w.type_into(kGeneral + ".ua", " Changed UA ");
  w.type_into(kTor + ".proxy", "socks5://127.0.0.1:1");
  w.type_into(kTor + ".control_host", "10.0.0.1");
  w.type_into(kTor + ".control_port", "abc");
  w.type_into(kCrawl + ".max_pages", "7");
  w.save();

  const auto boxes = w.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  const auto args = w.list(boxes[0]);
  auto option = [&](const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i] == name) return args[i + 1];
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(option("-title"), "Save Config Failed");
  EXPECT_EQ(option("-message"), "expected floating-point number but got \"abc\"");
  EXPECT_EQ(option("-icon"), "error");
  EXPECT_EQ(read_text(dir / ".config.json"), before) << "the file is left as it was";
  EXPECT_EQ(w.log(), "") << "no confirmation line";

  // Steps before the failure stay done in memory; later ones never ran.
  const Json memory = w.app().cfg.snapshot();
  EXPECT_EQ(memory["browser"]["user_agent"], "Changed UA");
  EXPECT_EQ(memory["tor"]["socks_proxy"], "socks5://127.0.0.1:1");
  EXPECT_EQ(memory["tor"]["control_host"], "10.0.0.1");
  EXPECT_EQ(memory["tor"]["control_port"], 9051);
  EXPECT_EQ(memory["crawl"]["max_pages"], 25);

  // Octal-looking text fails with Tcl's hint.
  w.type_into(kTor + ".control_port", "9051");
  w.type_into(kCrawl + ".max_depth", "08");
  w.save();
  ASSERT_EQ(w.boxes().size(), 2u);
  EXPECT_NE(w.boxes()[1].find("expected floating-point number but got \"08\" (looks like invalid octal number)"),
            std::string::npos)
      << w.boxes()[1];
  EXPECT_EQ(read_text(dir / ".config.json"), before);
}

TEST_F(WindowTest, SaveConfigFailureWhenTheFileCannotBeReplaced) {
  WindowFixture w(dir);
  // A non-empty folder where the file should be: no rename can replace it, not even as root.
  fs::remove(dir / ".config.json");
  fs::create_directory(dir / ".config.json");
  write_text(dir / ".config.json" / "keep", "x");
  w.type_into(kCrawl + ".max_pages", "9");
  w.save();
  ASSERT_EQ(w.boxes().size(), 1u);
  EXPECT_NE(w.boxes()[0].find("Save Config Failed"), std::string::npos);
  EXPECT_EQ(w.log(), "");
  EXPECT_EQ(w.app().cfg.snapshot()["crawl"]["max_pages"], 9) << "the copies stay in memory";
  EXPECT_EQ(read_text(dir / ".config.json" / "keep"), "x");
}

TEST_F(WindowTest, BrowseStartsInTheFieldOrTheAppDirAndKeepsTheFieldOnCancel) {
  WindowFixture w(dir);
  const std::string browse = std::string(widgets::kBrowseButton) + " invoke";
  w.set("::test_chooser_answer", "/tmp/chosen place");
  w.type_into(widgets::kOutputDirEntry, "/srv/out");
  w.eval(browse);
  EXPECT_EQ(w.var("output_dir_var"), "/tmp/chosen place");

  w.set("::test_chooser_answer", "");  // cancelled
  w.eval(browse);
  EXPECT_EQ(w.var("output_dir_var"), "/tmp/chosen place");

  w.type_into(widgets::kOutputDirEntry, "");
  w.eval(browse);
  EXPECT_EQ(w.var("output_dir_var"), "");

  const auto calls = w.list(w.eval("set ::test_chooser"));
  ASSERT_EQ(calls.size(), 3u);
  auto option = [&](const std::string& call, const std::string& name) {
    const auto args = w.list(call);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i] == name) return args[i + 1];
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(option(calls[0], "-initialdir"), "/srv/out");
  EXPECT_EQ(option(calls[0], "-mustexist"), "0");
  EXPECT_EQ(option(calls[0], "-parent"), ".");
  EXPECT_EQ(option(calls[1], "-initialdir"), "/tmp/chosen place");
  EXPECT_EQ(option(calls[2], "-initialdir"), dir.path().string());
}

TEST_F(WindowTest, EventsFromAnotherThreadShowInOrderAtTheNextPoll) {
  WindowFixture w(dir);
  // 20 log lines, a status and a progress, emitted by another thread within one interval.
  std::thread worker([&] {
    for (int i = 1; i <= 20; ++i) w.app()._emit(LogEvent{"line " + std::to_string(i)});
    w.app()._emit(CaptureStartedEvent{1, 2, "http://127.0.0.1/"});
    w.app()._emit(ProgressEvent{50.0});
    // The run's end shows nothing.
    w.app()._emit(RunEndedEvent{.stopped = true, .pages_found = 2});
  });
  worker.join();

  std::vector<std::size_t> line_counts_seen;
  auto lines = [&] {
    const std::string log = w.log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  ASSERT_TRUE(w.pump_until([&] {
    const std::size_t n = lines();
    if (line_counts_seen.empty() || line_counts_seen.back() != n) line_counts_seen.push_back(n);
    return n == 20;
  })) << "events never shown";
  EXPECT_EQ(line_counts_seen, (std::vector<std::size_t>{0, 20})) << "all twenty arrive in one drain";

  std::string expected;
  for (int i = 1; i <= 20; ++i) expected += "\\[\\d\\d:\\d\\d:\\d\\d\\] line " + std::to_string(i) + "\n";
  EXPECT_TRUE(std::regex_match(w.log(), std::regex(expected))) << w.log();
  EXPECT_EQ(w.var("status_var"), "Capturing 1/2: http://127.0.0.1/");
  EXPECT_DOUBLE_EQ(std::stod(w.var("progress_var")), 50.0);
  EXPECT_EQ(w.eval(std::string(widgets::kProgressBar) + " cget -value"), "50.0");

  // The poll keeps running: a later event shows too.
  w.app()._emit(LogEvent{"later"});
  ASSERT_TRUE(w.pump_until([&] { return lines() == 21; }));
}

// Each kind of event with its value left empty: an empty status, an empty log line, progress 0.
TEST_F(WindowTest, EventKindsWithEmptyValues) {
  WindowFixture w(dir);
  w.set("status_var", "before");
  w.app()._emit(ProgressEvent{12.5});
  w.app()._emit(StatusEvent{});
  w.app()._emit(LogEvent{});
  w.app()._emit(LogEvent{"Screenshot failed: first line\nsecond line\nthird line"});
  ASSERT_TRUE(w.pump_until([&] { return w.log().find("third line") != std::string::npos; }));
  EXPECT_EQ(w.var("status_var"), "");
  EXPECT_DOUBLE_EQ(std::stod(w.var("progress_var")), 12.5);
  EXPECT_TRUE(std::regex_match(
      w.log(),
      std::regex(
          R"(\[\d\d:\d\d:\d\d\] \n\[\d\d:\d\d:\d\d\] Screenshot failed: first line\nsecond line\nthird line\n)")))
      << w.log();

  w.app()._emit(ProgressEvent{});
  w.app()._emit(LogEvent{"done"});
  ASSERT_TRUE(w.pump_until([&] { return w.log().find("done") != std::string::npos; }));
  EXPECT_DOUBLE_EQ(std::stod(w.var("progress_var")), 0.0);
}

struct PageCase {
  const char* what;
  PageResult page;
  std::vector<std::string> row;
};

TEST_F(WindowTest, PageRowsFollowTheCellRules) {
  WindowFixture w(dir);

  PageResult captured = make_page_result("http://127.0.0.1:8080/a", "/out/screenshots/001_a.png");
  captured.status = PageStatus::success;
  captured.url_final = "http://127.0.0.1:8080/a/";
  captured.title = "Page A";
  captured.page_height = 2400;
  captured.elapsed_ms = 1534;
  captured.depth = 0;

  PageResult failed = make_page_result("http://127.0.0.1:8080/broken", "/out/screenshots/002_broken.png");
  failed.elapsed_ms = 812;
  failed.error = "net::ERR_CONNECTION_REFUSED";
  failed.depth = 1;

  PageResult stopped = make_stopped_page("http://127.0.0.1:8080/slow", "/out/screenshots/003_slow.png");
  stopped.depth = 1;

  PageResult empty_title = captured;
  empty_title.title = "";
  empty_title.url_final = std::nullopt;

  PageResult sparse = make_page_result("http://127.0.0.1:8080/x", "");
  sparse.url_final = "";
  sparse.page_height = 0;
  sparse.elapsed_ms = 0;

  const std::vector<PageCase> cases = {
      {"captured",
       captured,
       {"success", "Page A", "http://127.0.0.1:8080/a/", "2400", "1534", "/out/screenshots/001_a.png"}},
      {"failed", failed, {"error", "", "http://127.0.0.1:8080/broken", "", "812", "/out/screenshots/002_broken.png"}},
      {"stopped", stopped, {"stopped", "", "http://127.0.0.1:8080/slow", "", "", "/out/screenshots/003_slow.png"}},
      {"empty title, null final URL",
       empty_title,
       {"success", "", "http://127.0.0.1:8080/a", "2400", "1534", "/out/screenshots/001_a.png"}},
      {"empty final URL, zero values", sparse, {"error", "", "http://127.0.0.1:8080/x", "", "", ""}},
  };
  for (const auto& c : cases) w.app()._emit(PageEvent{c.page});
  ASSERT_TRUE(w.pump_until([&] { return w.rows().size() == cases.size(); }));
  const auto rows = w.rows();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i], cases[i].row) << cases[i].what;
  }
  EXPECT_EQ(w.eval(w.app().tree + " column url -anchor"), "w");
}

TEST_F(WindowTest, FailuresInCallbacksGoToStandardErrorAndTheWindowGoesOn) {
  WindowFixture w(dir);
  testing::internal::CaptureStderr();
  w.eval("after 0 {error {boom from a timer}}");
  w.eval("update");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boom from a timer"), std::string::npos) << err;
  EXPECT_EQ(w.eval("winfo exists ."), "1");
  EXPECT_EQ(w.eval("winfo children ."), widgets::kRoot) << "no error dialog appeared";

  // A button whose handler fails: Rotate Now with a Control Port that is not a number. The text
  // goes to standard error, the window changes nowhere and shows no dialog.
  w.type_into(kTor + ".control_port", "abc");
  w.set("status_var", "unchanged");
  testing::internal::CaptureStderr();
  w.eval(std::string(widgets::kRotateButton) + " invoke");
  const std::string rotate_err = testing::internal::GetCapturedStderr();
  EXPECT_NE(rotate_err.find("Rotate Now"), std::string::npos) << rotate_err;
  EXPECT_NE(rotate_err.find("expected floating-point number but got \"abc\""), std::string::npos) << rotate_err;
  EXPECT_EQ(w.var("status_var"), "unchanged");
  EXPECT_EQ(w.log(), "");
  EXPECT_TRUE(w.boxes().empty());
  EXPECT_EQ(w.eval("winfo children ."), widgets::kRoot);

  // Stop without a run only raises the flag and says so.
  w.eval(std::string(widgets::kStopButton) + " invoke");
  EXPECT_TRUE(w.app().session.stop_flag().is_set());
  EXPECT_EQ(w.var("status_var"), "Stop requested...");
  EXPECT_EQ(w.log_lines(), (std::vector<std::string>{"Stop requested by user."}));
}

// A capture child made for the test: a real process (sleep) behind the CaptureChild handle.
class SleepChild : public CaptureChild {
 public:
  SleepChild() {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SleepChild() override {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool alive() override { return !reap(false); }
  bool wait_for(std::chrono::milliseconds limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!reap(false)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void terminate() override {
    ++terms;
    if (!status_) ::kill(pid_, SIGTERM);
  }
  void kill() override {
    if (!status_) ::kill(pid_, SIGKILL);
  }
  std::optional<int> exit_code() override { return status_; }
  pid_t pid() const override { return pid_; }
  int terms = 0;

 private:
  bool reap(bool block) {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST_F(WindowTest, ClosingTheWindowEndsTheLoopAndTheCaptureChild) {
  WindowFixture w(dir);
  auto child = std::make_shared<SleepChild>();
  w.app().session.active_capture().put(child);
  w.eval("after 200 {destroy .}");
  w.app().mainloop();  // returns once the main window is gone
  w.app()._on_window_closed();
  EXPECT_EQ(child->terms, 1);
  EXPECT_EQ(child->exit_code(), -SIGTERM) << "the child got SIGTERM and was waited for";
}

TEST_F(WindowTest, BooleanFieldThatCannotBeReadStopsConstruction) {
  const std::string text = R"({"tor": {"enabled": "maybe"}, "browser": {}, "crawl": {}, "downloads": {}})";
  write_text(dir / ".config.json", text);
  try {
    WindowFixture w(dir);
    FAIL() << "the window was built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("expected boolean value but got \"maybe\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("tor.enabled"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_text(dir / ".config.json"), text);
}

TEST(WindowInterp, TclErrorsBecomeExceptionsAndCommandExceptionsBecomeTclErrors) {
  tcl::Interp interp;
  EXPECT_EQ(interp.eval("expr {6 * 7}"), "42");
  EXPECT_THROW(interp.eval("error {plain failure}"), tcl::TclError);
  interp.create_command("cpp_fail", [](const std::vector<std::string>& args) -> std::string {
    throw std::runtime_error("failed with " + args.at(0));
  });
  EXPECT_EQ(interp.eval("catch {cpp_fail x} msg; set msg"), "failed with x");
  interp.create_command("cpp_join", [](const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "<" + a + ">";
    return out;
  });
  EXPECT_EQ(interp.eval("cpp_join a {b c} \"d\\}\""), "<a><b c><d}>");
  std::vector<std::string> seen;
  interp.set_var("watched", "0");
  interp.trace_writes("watched", [&](const std::string& v) { seen.push_back(v); });
  interp.eval("set watched 1; incr watched");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(tcl::quote("a {b"), "a\\ \\{b");
  EXPECT_THROW((void)interp.get_var("no_such_var"), tcl::TclError);
}

// ---- Start-up failures of the real program ----

struct RunResult {
  int exit_code = -1;
  std::string err;
  bool timed_out = false;
};

// Runs `exe` with stderr captured; `display` empty removes DISPLAY. A window that opens instead of
// failing is closed after the hang guard.
RunResult run_program(const fs::path& exe, const std::string& display, const fs::path& err_file) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    if (display.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display.c_str(), 1);
    }
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  RunResult result;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = read_text(err_file);
  return result;
}

struct StartupCase {
  const char* what;
  std::string config;  // written as .config.json
  const char* message_part;
};

TEST_F(WindowTest, StartupFailuresExitNonZeroAndLeaveTheFile) {
  const fs::path exe = dir / "skimrook";
  fs::copy_file(fs::path(SKIMROOK_BINARY_DIR) / "skimrook", exe);
  const std::string valid_rest = R"("browser": {}, "crawl": {}, "downloads": {}, "output": {})";
  const std::vector<StartupCase> cases = {
      {"not JSON", "{\"tor\": {", ".config.json"},
      {"byte-order mark", "\xEF\xBB\xBF{\"tor\": {}, " + valid_rest + "}", ".config.json"},
      {"empty document", "{}", "\"tor\""},
      {"non-object section", "{\"tor\": [], " + valid_rest + "}", "\"tor\""},
      {"missing downloads", R"({"tor": {}, "browser": {}, "crawl": {}})", "\"downloads\""},
      {"bad boolean", "{\"tor\": {\"enabled\": \"maybe\"}, " + valid_rest + "}",
       "expected boolean value but got \"maybe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(dir / ".config.json", c.config);
    const RunResult r = run_program(exe, std::getenv("DISPLAY"), dir / "stderr.txt");
    EXPECT_FALSE(r.timed_out) << "the window opened";
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    EXPECT_EQ(read_text(dir / ".config.json"), c.config) << "the file is untouched";
  }

  // Without a display nothing is read or created.
  fs::remove(dir / ".config.json");
  const RunResult r = run_program(exe, "", dir / "stderr.txt");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("no display"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / ".config.json"));
}

}  // namespace
}  // namespace skimrook

namespace skimrook {
namespace {

// ---- Opening what a run produced: the opener is the recording stand-in ----

const std::string kRecorder = SKIMROOK_BINARY_DIR "/tests/opener_recorder";

// A window whose desktop opener is the stand-in that records its arguments into the sandbox.
class OpenerTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    setenv("SKIMROOK_TEST_OPENER", kRecorder.c_str(), 1);
    setenv("SKIMROOK_OPENER_RECORD", record().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SKIMROOK_TEST_OPENER");
    unsetenv("SKIMROOK_OPENER_RECORD");
  }
  [[nodiscard]] fs::path record() const { return dir / "opened.jsonl"; }

  // The argument lists of the opener's calls so far, waiting (hang guard) until there are `count`.
  std::vector<std::vector<std::string>> opened(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      std::vector<std::vector<std::string>> calls;
      std::istringstream lines(read_text(record()));
      for (std::string line; std::getline(lines, line);) {
        calls.push_back(parse_json(line)["args"].get<std::vector<std::string>>());
      }
      if (calls.size() >= count || std::chrono::steady_clock::now() > end) return calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // No call arrived: give a stray opener time to show up, then look.
  std::size_t calls_after_a_pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return opened(0).size();
  }

  // A page row as the run shows it; `png` is written with `bytes` bytes unless bytes < 0.
  PageResult page(const std::string& url, const fs::path& png, int bytes) {
    if (bytes >= 0) write_text(png, std::string(static_cast<std::size_t>(bytes), 'p'));
    PageResult p = bytes > 0 ? make_page_result(url, png.string()) : make_stopped_page(url, png.string());
    if (bytes > 0) p.status = PageStatus::success;
    p.depth = 0;
    return p;
  }
};

TEST_F(WindowTest, HorizontalScrollbarReachesEveryColumnAndLooksLikeTheVerticalOne) {
  WindowFixture w(dir);
  const std::string tree = w.app().tree;
  const std::string hs = widgets::kTreeHscroll;
  const std::string vs = widgets::kTreeVscroll;
  EXPECT_EQ(w.eval("winfo class " + hs), "TScrollbar");
  EXPECT_EQ(w.eval(hs + " cget -orient"), "horizontal");
  EXPECT_EQ(w.eval("dict get [grid info " + hs + "] -row"), "1") << "under the table";
  EXPECT_EQ(w.eval("dict get [grid info " + hs + "] -column"), "0");
  EXPECT_EQ(w.eval("dict get [grid info " + hs + "] -sticky"), "ew");
  EXPECT_EQ(w.eval("winfo ismapped " + hs), "1") << "visible at the first size";

  // At 1200 x 820 the table shows only its first columns.
  auto last_visible_column = [&] {
    return w.eval(tree + " identify column [expr {[winfo width " + tree + "] - 4}] 5");
  };
  const auto before = w.list(w.eval(tree + " xview"));
  EXPECT_LT(std::stod(before[1]), 1.0) << "the columns fit: nothing to scroll";
  EXPECT_NE(last_visible_column(), "#6");
  EXPECT_EQ(w.list(w.eval(hs + " get")), before) << "the table tells the scrollbar";

  // The scrollbar moves the table, as dragging its thumb to the end does.
  w.eval("{*}[" + hs + " cget -command] moveto 1.0\nupdate");
  const auto after = w.list(w.eval(tree + " xview"));
  EXPECT_DOUBLE_EQ(std::stod(after[1]), 1.0);
  EXPECT_EQ(last_visible_column(), "#6") << "the Screenshot column came into view";
  EXPECT_EQ(w.list(w.eval(hs + " get")), after);
  // And the table moves the scrollbar back.
  w.eval(tree + " xview moveto 0\nupdate");
  EXPECT_DOUBLE_EQ(std::stod(w.list(w.eval(hs + " get"))[0]), 0.0);

  // Styled alike, and the thumbs are drawn so that their extent shows (an edge, no grip square).
  for (const char* option :
       {"-background", "-troughcolor", "-bordercolor", "-arrowcolor", "-lightcolor", "-darkcolor", "-gripcount"}) {
    EXPECT_EQ(w.eval(std::string("ttk::style configure Horizontal.TScrollbar ") + option),
              w.eval(std::string("ttk::style configure Vertical.TScrollbar ") + option))
        << option;
  }
  EXPECT_EQ(w.eval("ttk::style map Horizontal.TScrollbar"), w.eval("ttk::style map Vertical.TScrollbar"));
  EXPECT_EQ(w.eval("ttk::style configure Vertical.TScrollbar -background"), "#0b141c");
  EXPECT_EQ(w.eval("ttk::style configure Vertical.TScrollbar -lightcolor"), "#00aa66");
  EXPECT_EQ(w.eval("ttk::style configure Vertical.TScrollbar -gripcount"), "0");

  // Forty rows: the vertical thumb covers only the part shown.
  for (int i = 0; i < 40; ++i) {
    w.app()._emit(PageEvent{make_page_result("http://127.0.0.1/" + std::to_string(i), "")});
  }
  ASSERT_TRUE(w.pump_until([&] { return w.rows().size() == 40; }));
  w.eval("update");
  const auto thumb = w.list(w.eval(vs + " get"));
  EXPECT_DOUBLE_EQ(std::stod(thumb[0]), 0.0);
  EXPECT_LT(std::stod(thumb[1]), 0.5);
}

// The rows a table shows, top to bottom, as the widget itself finds them at heights of its rows'
// area. Above the area's first pixel row a treeview of every row finds the rows above its view
// (over the headings too), which this table does not hold: those heights are left out.
std::vector<std::string> rows_in_view(WindowFixture& w, const std::string& table) {
  std::vector<std::string> ids;
  const int height = std::stoi(w.eval("winfo height " + table));
  const auto in_rows = [&](int y) { return w.eval(table + " identify region 20 " + std::to_string(y)) == "cell"; };
  for (int y = 1; y < height; y += 4) {
    if (!in_rows(y) || !in_rows(y - 1)) continue;
    const std::string id = w.eval(table + " identify row 20 " + std::to_string(y));
    if (!id.empty() && (ids.empty() || ids.back() != id)) ids.push_back(id);
  }
  return ids;
}

// The table of a long run holds only the rows in view, and answers, scrolls, moves its focus and
// keeps its selection exactly as a treeview holding every row does: a plain one of the same size,
// style and rows, driven the same way, is the reference.
TEST_F(WindowTest, ALongTableHoldsTheRowsInViewAndActsAsATreeviewOfEveryRow) {
  WindowFixture w(dir);
  const std::string tree = w.app().tree;
  for (int i = 0; i < 300; ++i) {
    PageResult page = make_page_result("http://127.0.0.1/" + std::to_string(i), "/out/" + std::to_string(i) + ".png");
    page.title = "Page " + std::to_string(i);
    w.app()._emit(PageEvent{page});
  }
  ASSERT_TRUE(w.pump_polls(1));
  w.eval("update");
  const auto ids = w.row_ids();
  ASSERT_EQ(ids.size(), 300u);
  EXPECT_LT(w.list(w.eval("::skimrook::pages_tree children {}")).size(), 60u) << "the widget holds the rows in view";
  EXPECT_EQ(w.list(w.eval(tree + " item " + ids[250] + " -values"))[2], "http://127.0.0.1/250");
  EXPECT_EQ(w.eval(tree + " set " + ids[250] + " url"), "http://127.0.0.1/250");

  const std::string width = w.eval("winfo width " + tree);
  const std::string height = w.eval("winfo height " + tree);
  w.eval("toplevel .ref\nwm geometry .ref " + width + "x" + height + "+0+0\n" + "ttk::treeview .ref.t -columns [" +
         tree + " cget -columns] -show headings -yscrollcommand {.ref.s set}\n" +
         "ttk::scrollbar .ref.s -command {.ref.t yview}\n" + "foreach c [.ref.t cget -columns] {\n" +
         "  .ref.t heading $c -text [" + tree + " heading $c -text]\n" + "  .ref.t column $c -width [" + tree +
         " column $c -width] -anchor w\n" + "}\n" + "place .ref.t -x 0 -y 0 -width " + width + " -height " + height +
         "\n" + "foreach id [" + tree + " children {}] { .ref.t insert {} end -id $id -values [" + tree +
         " item $id -values] }\n" + "update");
  const std::string ref = ".ref.t";
  const auto same = [&](const std::string& what) {
    w.eval("update");
    SCOPED_TRACE(what);
    EXPECT_EQ(w.eval(tree + " yview"), w.eval(ref + " yview"));
    EXPECT_EQ(w.eval(std::string(widgets::kTreeVscroll) + " get"), w.eval(".ref.s get"));
    EXPECT_EQ(rows_in_view(w, tree), rows_in_view(w, ref));
    EXPECT_EQ(w.eval(tree + " focus"), w.eval(ref + " focus"));
    EXPECT_EQ(w.eval(tree + " selection"), w.eval(ref + " selection"));
  };
  const auto both = [&](const std::string& script) {
    for (const std::string& t : {tree, ref}) {
      std::string s = script;
      for (std::size_t at; (at = s.find("%W")) != std::string::npos;) s.replace(at, 2, t);
      w.eval(s);
    }
    same(script);
  };
  same("filled");
  both("%W yview scroll 7 units");
  both("%W yview scroll 2 pages");
  both("%W yview moveto 0.5");
  both("%W yview moveto 1.0");
  both("%W yview scroll 3 units");
  both("%W yview scroll -3 units");
  both("event generate %W <Button-4> -x 20 -y 60");
  both("event generate %W <Button-5> -x 20 -y 60");
  both("%W see " + ids[4]);
  both("%W see " + ids[299]);
  both("%W yview moveto 0");
  // The focus walks down past the view and back up; the selection follows it.
  both("%W focus " + ids[0] + "\n%W selection set " + ids[0]);
  for (int i = 0; i < 30; ++i) both("ttk::treeview::Keynav %W down");
  for (int i = 0; i < 35; ++i) both("ttk::treeview::Keynav %W up");
  both("%W selection add [list " + ids[200] + " " + ids[3] + "]");
  both("%W yview moveto 0.66");
  both("%W selection toggle [list " + ids[3] + " " + ids[5] + "]");
  both("%W yview moveto 0");
  both("%W selection remove " + ids[5]);
  // A click selects the row under it, as far down as the view goes (the clicks stamped far apart,
  // so that the second is not read as a double-click).
  both("%W yview moveto 1");
  w.eval("event generate " + tree + " <ButtonPress-1> -x 30 -y 100 -time 1000000\nevent generate " + tree +
         " <ButtonRelease-1> -x 30 -y 100 -time 1000010");
  w.eval("event generate " + ref + " <ButtonPress-1> -x 30 -y 100 -time 2000000\nevent generate " + ref +
         " <ButtonRelease-1> -x 30 -y 100 -time 2000010");
  same("a click on a row at the end");

  // A smaller window shows fewer rows; the view keeps its first row, and at the end shows the last.
  w.eval("wm geometry . 1200x700\nupdate");
  w.eval("place configure .ref.t -height [winfo height " + tree + "]");
  same("smaller");
  both("%W yview moveto 0.3");
  w.eval("wm geometry . 1200x820\nupdate");
  w.eval("place configure .ref.t -height [winfo height " + tree + "]");
  same("larger again");

  w.eval(tree + " delete [list " + ids[0] + " " + ids[150] + "]\n" + ref + " delete [list " + ids[0] + " " + ids[150] +
         "]");
  same("two rows deleted");
  EXPECT_EQ(w.row_ids().size(), 298u);
  w.eval(tree + " delete [" + tree + " children {}]\n" + ref + " delete [" + ref + " children {}]");
  same("emptied");
  EXPECT_TRUE(w.rows().empty());
}

TEST_F(OpenerTest, DoubleClickOpensTheRowsScreenshot) {
  WindowFixture w(dir);
  const fs::path png = dir / "001_page with 'quotes' & spaces.png";
  w.app()._emit(PageEvent{page("http://127.0.0.1:8080/", png, 64)});
  w.app()._emit(PageEvent{page("http://127.0.0.1:8080/slow", dir / "002_slow.png", -1)});
  w.app()._emit(PageEvent{page("http://127.0.0.1:8080/empty", dir / "003_empty.png", 0)});
  ASSERT_TRUE(w.pump_until([&] { return w.rows().size() == 3; }));
  w.eval("update");
  const auto ids = w.row_ids();

  const auto [x, y] = w.row_spot(ids[0]);
  w.double_click(w.app().tree, x, y);
  EXPECT_EQ(opened(1), (std::vector<std::vector<std::string>>{{png.string()}}));

  // Missing and empty PNGs: one log line each, no dialog, no opener.
  for (int i : {1, 2}) {
    const auto [rx, ry] = w.row_spot(ids[static_cast<std::size_t>(i)]);
    w.double_click(w.app().tree, rx, ry);
  }
  EXPECT_EQ(w.log_lines(),
            (std::vector<std::string>{
                "Screenshot not opened: the file is missing or empty: " + (dir / "002_slow.png").string(),
                "Screenshot not opened: the file is missing or empty: " + (dir / "003_empty.png").string(),
            }));
  EXPECT_TRUE(w.boxes().empty());
  EXPECT_EQ(calls_after_a_pause(), 1u);

  // A double-click on the headings opens nothing.
  w.double_click(w.app().tree, x, 5);
  EXPECT_EQ(w.log_lines().size(), 2u);
  EXPECT_EQ(calls_after_a_pause(), 1u);
}

// Far down a long table, out of the first view, a row still opens its own screenshot.
TEST_F(OpenerTest, DoubleClickOnARowFarDownALongTableOpensItsScreenshot) {
  WindowFixture w(dir);
  fs::path wanted;
  for (int i = 0; i < 400; ++i) {
    const fs::path png = dir / (std::to_string(i) + ".png");
    w.app()._emit(PageEvent{page("http://127.0.0.1:8080/" + std::to_string(i), png, i == 333 ? 64 : -1)});
    if (i == 333) wanted = png;
  }
  ASSERT_TRUE(w.pump_polls(1));
  const auto ids = w.row_ids();
  ASSERT_EQ(ids.size(), 400u);
  w.eval(w.app().tree + " see " + ids[333] + "\nupdate");
  const auto [x, y] = w.row_spot(ids[333]);
  w.double_click(w.app().tree, x, y);
  EXPECT_EQ(opened(1), (std::vector<std::vector<std::string>>{{wanted.string()}}));
}

TEST_F(OpenerTest, RowMenuOffersWhatTheRowHasAndCallsTheOpenerWithIt) {
  WindowFixture w(dir);
  w.eval(kGeneral + ".proxy_enabled invoke");  // Tor off: no question before the browser
  const std::string good_url = "http://127.0.0.1:8080/a";
  const fs::path png = dir / "001_a.png";
  w.app()._emit(PageEvent{page(good_url, png, 64)});
  w.app()._emit(PageEvent{page("http://127.0.0.1:8080/stopped", dir / "002.png", -1)});
  w.app()._emit(PageEvent{page("ftp://127.0.0.1/file", dir / "003.png", 64)});
  ASSERT_TRUE(w.pump_until([&] { return w.rows().size() == 3; }));
  w.eval("update");
  const auto ids = w.row_ids();
  const std::string menu = widgets::kRowMenu;

  struct MenuCase {
    std::size_t row;
    std::vector<std::string> entries;
  };
  const std::vector<MenuCase> cases = {
      {0, {"Open screenshot/normal", "Open page in browser/normal", "Copy URL/normal"}},
      {1, {"Open page in browser/normal", "Copy URL/normal"}},
      {2, {"Open screenshot/normal", "Open page in browser/disabled", "Copy URL/normal"}},
  };
  for (const auto& c : cases) {
    w.right_click_row(ids[c.row]);
    EXPECT_EQ(w.menu_entries(), c.entries) << "row " << c.row;
    EXPECT_EQ(w.eval(w.app().tree + " selection"), ids[c.row]) << "the row under the pointer is selected";
  }
  EXPECT_EQ(w.list(w.eval("set ::test_popups")).size(), cases.size());

  // The menu's colours come from the palette.
  EXPECT_EQ(w.eval(menu + " cget -background"), "#0b141c");
  EXPECT_EQ(w.eval(menu + " cget -foreground"), "#00ff88");
  EXPECT_EQ(w.eval(menu + " cget -activebackground"), "#102820");
  EXPECT_EQ(w.eval(menu + " cget -activeforeground"), "#ff2a2a");

  // Each entry acts on the row it was opened for.
  w.right_click_row(ids[0]);
  w.eval(menu + " invoke {Open screenshot}");
  w.eval(menu + " invoke {Open page in browser}");
  w.eval(menu + " invoke {Copy URL}");
  EXPECT_EQ(w.eval("clipboard get"), good_url);
  auto calls = opened(2);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{png.string()}, {good_url}}));

  // Forced on a row without its PNG, or a non-web address: one log line each, no dialog, no opener.
  w.eval("::skimrook::open_row_screenshot " + ids[1]);
  w.eval("::skimrook::open_row_page " + ids[2]);
  EXPECT_EQ(w.log_lines(), (std::vector<std::string>{
                               "Screenshot not opened: the file is missing or empty: " + (dir / "002.png").string(),
                               "Page not opened: only http and https addresses open in the browser: "
                               "ftp://127.0.0.1/file",
                           }));
  EXPECT_TRUE(w.boxes().empty());
  EXPECT_EQ(calls_after_a_pause(), 2u);
}

TEST_F(OpenerTest, WithTorOnOpeningThePageAsksFirst) {
  WindowFixture w(dir);
  ASSERT_EQ(w.var("proxy_enabled_var"), "1");
  const std::string url = "https://127.0.0.1:8443/secret";
  w.app()._emit(PageEvent{page(url, dir / "001.png", 64)});
  ASSERT_TRUE(w.pump_until([&] { return w.rows().size() == 1; }));
  const std::string item = w.row_ids()[0];

  w.set("::test_box_answer", "no");
  w.eval("::skimrook::open_row_page " + item);
  ASSERT_EQ(w.boxes().size(), 1u);
  const auto args = w.list(w.boxes()[0]);
  auto option = [&](const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i] == name) return args[i + 1];
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(option("-type"), "yesno");
  EXPECT_EQ(option("-default"), "no");
  EXPECT_NE(option("-message").find("does not go through Tor"), std::string::npos) << option("-message");
  EXPECT_NE(option("-message").find("the site would see your real address"), std::string::npos);
  EXPECT_EQ(calls_after_a_pause(), 0u) << "the user said no";

  w.set("::test_box_answer", "yes");
  w.eval("::skimrook::open_row_page " + item);
  EXPECT_EQ(w.boxes().size(), 2u);
  EXPECT_EQ(opened(1), (std::vector<std::vector<std::string>>{{url}}));

  // Copying the address asks nothing.
  w.eval("::skimrook::copy_row_url " + item);
  EXPECT_EQ(w.boxes().size(), 2u);
}

TEST_F(OpenerTest, HostileUrlReachesTheOpenerAsOneUnchangedArgument) {
  WindowFixture w(dir);
  w.eval(kGeneral + ".proxy_enabled invoke");
  const fs::path marker = dir / "ran";
  const std::string url = "http://127.0.0.1:8080/a b?q='x'&r=\"y\"&s=$(touch " + marker.string() + ");touch " +
                          marker.string() + "`touch " + marker.string() + "`";
  w.app()._emit(PageEvent{page(url, dir / "001.png", 64)});
  ASSERT_TRUE(w.pump_until([&] { return w.rows().size() == 1; }));
  w.eval("update");
  w.right_click_row(w.row_ids()[0]);
  w.eval(std::string(widgets::kRowMenu) + " invoke {Open page in browser}");
  EXPECT_EQ(opened(1), (std::vector<std::vector<std::string>>{{url}}));
  EXPECT_FALSE(fs::exists(marker)) << "part of the URL ran as a command";
}

TEST_F(OpenerTest, StatusLineDoubleClickOpensTheWrittenReport) {
  WindowFixture w(dir);
  const std::string status = widgets::kStatusLabel;
  w.double_click(status, 5, 5);  // no run yet: nothing to open, nothing said
  EXPECT_EQ(calls_after_a_pause(), 0u);
  EXPECT_EQ(w.log(), "");

  const fs::path report = dir / "reports" / "run_2026-01-02_030405.html";
  fs::create_directories(report.parent_path());
  write_text(report, "<html></html>");
  // Only the line that carries the report's path names a report; the same text alone is a line.
  w.app()._emit(LogEvent{"HTML report saved: " + report.string()});
  w.app()._emit(StatusEvent{"Finished? Not yet."});
  ASSERT_TRUE(w.pump_until([&] { return w.var("status_var").starts_with("Finished?"); }));
  w.double_click(status, 5, 5);
  EXPECT_EQ(calls_after_a_pause(), 0u);
  w.eval(w.app().log_text + " delete 1.0 end");

  w.app()._emit(report_saved_event(report));
  w.app()._emit(StatusEvent{"Finished. Report: " + report.filename().string()});
  ASSERT_TRUE(w.pump_until([&] { return w.var("status_var").starts_with("Finished."); }));
  EXPECT_EQ(w.log_lines(), (std::vector<std::string>{"HTML report saved: " + report.string() +
                                                     " (double-click the status line to open it)"}));
  w.double_click(status, 5, 5);
  EXPECT_EQ(opened(1), (std::vector<std::vector<std::string>>{{report.string()}}));

  // A report removed since: one log line, no dialog.
  fs::remove(report);
  w.double_click(status, 5, 5);
  EXPECT_EQ(w.log_lines().back(), "Report not opened: the file is missing or empty: " + report.string());
  EXPECT_TRUE(w.boxes().empty());
  EXPECT_EQ(calls_after_a_pause(), 1u);
}

// ---- The run buttons against local stand-ins ----

// A Tor control port stand-in on 127.0.0.1: PROTOCOLINFO offers the password-less method,
// AUTHENTICATE is accepted or refused as Tor refuses a wrong password, SIGNAL NEWNYM and QUIT are
// accepted. Every command line is recorded.
class TorControlStandIn {
 public:
  explicit TorControlStandIn(bool refuse_auth) : refuse_auth_(refuse_auth) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("stand-in control port: bind failed");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TorControlStandIn() {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    close(listen_fd_);
  }
  [[nodiscard]] int port() const { return port_; }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void serve() {
    while (true) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      converse(fd);
      close(fd);
    }
  }
  void converse(int fd) {
    std::string buffer;
    char chunk[512];
    while (true) {
      std::size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
      }
      std::string reply = "510 Unrecognized command\r\n";
      bool last = false;
      if (line.starts_with("PROTOCOLINFO")) {
        reply = "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"0.4.9.0\"\r\n250 OK\r\n";
      } else if (line.starts_with("AUTHENTICATE")) {
        reply = refuse_auth_ ? "515 Authentication failed: Password did not match HashedControlPassword value\r\n"
                             : "250 OK\r\n";
        last = refuse_auth_;  // Tor closes the connection after a failed authentication
      } else if (line == "SIGNAL NEWNYM") {
        reply = "250 OK\r\n";
      } else if (line == "QUIT") {
        reply = "250 closing connection\r\n";
        last = true;
      }
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()) || last) return;
    }
  }

  bool refuse_auth_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

// A loopback port that refuses connections for as long as the object lives (bound, never listening).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WindowTest, RotateNowAsksTorAndShowsItsAnswerInTheLogAndTheStatusLine) {
  WindowFixture w(dir);
  TorControlStandIn accepting(false);
  TorControlStandIn refusing(true);
  RefusingPort closed;
  // Proxy off: Rotate Now works whatever that box says.
  w.eval(kGeneral + ".proxy_enabled invoke");

  struct Case {
    const char* what;
    int port;
    const char* password;
    std::string message_start;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"accepted", accepting.port(), "", "Tor NEWNYM signal sent successfully.", ""},
      {"wrong password", refusing.port(), "not it", "Tor NEWNYM failed: ", "Authentication failed"},
      {"nothing listening", closed.port(), "", "Tor NEWNYM failed: ", "could not connect to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w.eval(std::string(widgets::kLogText) + " delete 1.0 end");
    w.type_into(kTor + ".control_host", " 127.0.0.1 ");
    w.type_into(kTor + ".control_port", std::to_string(c.port));
    w.type_into(kTor + ".password", c.password);
    w.eval(std::string(widgets::kRotateButton) + " invoke");
    const std::string status = w.var("status_var");
    EXPECT_TRUE(status.starts_with(c.message_start)) << status;
    EXPECT_NE(status.find(c.message_part), std::string::npos) << status;
    EXPECT_EQ(w.log_lines(), std::vector<std::string>{status}) << "the same text in the log";
  }
  EXPECT_EQ(w.var("status_var").find("not it"), std::string::npos) << "the password is never shown";
  EXPECT_EQ(accepting.commands(),
            (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE", "SIGNAL NEWNYM", "QUIT"}));
  EXPECT_EQ(refusing.commands(), (std::vector<std::string>{"AUTHENTICATE \"not it\""}));
  EXPECT_TRUE(w.boxes().empty());
}

// The defaults with the browser's settle and scroll pauses cut to nothing, as the window's file.
void write_fast_config(const TempDir& dir) {
  Config cfg = default_config();
  cfg["browser"]["settle_delay_ms"] = 0;
  cfg["browser"]["scroll_delay_ms"] = 0;
  save_config(cfg, dir / ".config.json");
}

// The fields of a small, quick capture of `url` through `proxy` (or none).
void fill_run_fields(WindowFixture& w, const std::string& url, const std::string& proxy) {
  w.type_into(kGeneral + ".url", url);
  if (proxy.empty()) {
    if (w.var("proxy_enabled_var") == "1") w.eval(kGeneral + ".proxy_enabled invoke");
  } else {
    w.type_into(kTor + ".proxy", proxy);
  }
  w.type_into(kBrowser + ".width", "800");
  w.type_into(kBrowser + ".min_height", "600");
  w.type_into(kBrowser + ".max_height", "3000");
  w.type_into(kBrowser + ".timeout", "60000");
}

// Waits until the run has ended and the window has shown every event it sent. The worker has queued
// its last event when it ends, and the next poll of the window shows whatever is queued. (Progress
// at 100 is no sign of the end: a run of one page reaches it with its page, before its last lines.)
bool wait_for_run_end(WindowFixture& w) {
  return w.pump_until([&] { return !w.app().session.running(); }, std::chrono::minutes(5)) && w.pump_polls(1);
}

TEST_F(OpenerTest, StartRunCapturesThroughTheProxyAndTheNextStartClearsTheWindow) {
  write_fast_config(dir);
  test::LocalServer site;
  std::mutex seen_mutex;
  std::vector<std::string> seen_from;
  site.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(seen_mutex);
      seen_from.push_back(req.remote_addr);
    }
    res.set_content("<html><head><title>Window Run</title></head><body><p>hello</p></body></html>", "text/html");
  });
  site.start();
  test::Microsocks socks("127.0.0.2");

  WindowFixture w(dir);
  fill_run_fields(w, site.url("/"), socks.url());
  ASSERT_EQ(w.var("proxy_enabled_var"), "1");
  w.eval(std::string(widgets::kStartButton) + " invoke");
  EXPECT_EQ(w.var("status_var"), "Starting run...");
  w.eval(std::string(widgets::kStartButton) + " invoke");  // pressed again while it runs
  ASSERT_EQ(w.boxes().size(), 1u);
  EXPECT_NE(w.boxes()[0].find("Already Running"), std::string::npos);
  EXPECT_NE(w.boxes()[0].find("A run is already in progress."), std::string::npos);
  ASSERT_TRUE(wait_for_run_end(w)) << "hang guard: the run did not end";
  EXPECT_EQ(w.var("progress_var"), "100.0");

  const auto rows = w.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "success");
  EXPECT_EQ(rows[0][1], "Window Run");
  EXPECT_EQ(rows[0][2], site.url("/"));
  EXPECT_GT(std::stoi(rows[0][3]), 0);
  EXPECT_GT(std::stoi(rows[0][4]), 0);
  const fs::path png = rows[0][5];
  EXPECT_GT(fs::file_size(png), 0u);

  const auto lines = w.log_lines();
  ASSERT_EQ(lines.size(), 9u) << w.log();
  EXPECT_EQ(lines[0], "Configuration saved to .config.json");
  EXPECT_EQ(lines[1], "Preparing crawl queue...");
  EXPECT_EQ(lines[2], "Discovered 1 page(s) for capture.");
  EXPECT_EQ(lines[3], test::browser_ev()["message"]);
  EXPECT_EQ(lines[4], "SUCCESS: " + site.url("/"));
  EXPECT_TRUE(lines[5].starts_with("JSON log saved: ")) << lines[5];
  const std::regex report_line(
      R"(HTML report saved: (.*run_[0-9_-]+\.html) \(double-click the status line to open it\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[6], m, report_line)) << lines[6];
  EXPECT_TRUE(lines[7].starts_with("Web archive saved: ")) << lines[7];
  EXPECT_TRUE(lines[8].starts_with("Hash list saved: ")) << lines[8];
  const std::string report = m[1];
  EXPECT_TRUE(fs::exists(report));
  EXPECT_EQ(w.var("status_var"), "Finished. Report: " + fs::path(report).filename().string());
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(seen_from.empty());
    for (const auto& from : seen_from) EXPECT_EQ(from, "127.0.0.2") << "a request bypassed the SOCKS proxy";
  }
  EXPECT_EQ(fs::path(report).parent_path().parent_path(), fs::canonical(dir.path())) << "under Output Base Dir";

  // What the run wrote opens from the window.
  w.double_click(widgets::kStatusLabel, 5, 5);
  const auto [x, y] = w.row_spot(w.row_ids()[0]);
  w.double_click(w.app().tree, x, y);
  auto calls = opened(2);
  std::sort(calls.begin(), calls.end());
  std::vector<std::vector<std::string>> expected = {{png.string()}, {report}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);

  // The next Start Run empties the table and the log, resets the progress and forgets the report.
  RefusingPort nowhere;
  w.type_into(kGeneral + ".url", "http://127.0.0.1:" + std::to_string(nowhere.port()) + "/");
  w.eval(std::string(widgets::kStartButton) + " invoke");
  EXPECT_TRUE(w.rows().empty());
  EXPECT_EQ(w.log_lines(), (std::vector<std::string>{"Configuration saved to .config.json"}));
  EXPECT_EQ(w.var("progress_var"), "0.0");
  EXPECT_EQ(w.var("status_var"), "Starting run...");
  w.double_click(widgets::kStatusLabel, 5, 5);
  ASSERT_TRUE(wait_for_run_end(w)) << "hang guard: the second run did not end";
  EXPECT_EQ(w.var("progress_var"), "100.0");
  EXPECT_TRUE(w.rows().empty());
  const auto second = w.log_lines();
  EXPECT_NE(std::find(second.begin(), second.end(), "Pipeline error: No pages were discovered from the starting URL."),
            second.end())
      << w.log();
  EXPECT_EQ(calls_after_a_pause(), 2u) << "the status line opened the old report during the new run";
  EXPECT_EQ(w.boxes().size(), 1u);
}

TEST_F(WindowTest, ClosingTheWindowDuringACaptureEndsTheCaptureChild) {
  write_fast_config(dir);
  test::LocalServer site;
  test::Gate release;
  std::atomic<bool> held{false};
  site.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><img src=\"/hold.png\"></body></html>", "text/html");
  });
  // The browser waits for this image, so the capture is still going when the window closes.
  site.server().Get("/hold.png", [&](const httplib::Request&, httplib::Response& res) {
    held = true;
    release.wait(std::chrono::minutes(2));
    res.set_content("", "image/png");
  });
  site.start();

  WindowFixture w(dir);
  fill_run_fields(w, site.url("/"), "");
  w.eval(std::string(widgets::kStartButton) + " invoke");
  std::shared_ptr<CaptureChild> child;
  ASSERT_TRUE(w.pump_until(
      [&] {
        child = w.app().session.active_capture().get();
        return held.load() && child != nullptr;
      },
      std::chrono::minutes(5)))
      << "hang guard: the capture never reached the held image";
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->alive());
  // The capture's folder (its browser profile inside), as the child's environment names it.
  std::string folder;
  {
    std::istringstream environ_text(read_text("/proc/" + std::to_string(pid) + "/environ"));
    const std::string name = std::string(kProfileParentEnv) + "=";
    for (std::string entry; std::getline(environ_text, entry, '\0');) {
      if (entry.starts_with(name)) folder = entry.substr(name.size());
    }
  }
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(std::filesystem::is_directory(folder));

  // What the program does when its window closes: the event loop ends, then the child is ended.
  w.eval("after 0 {destroy .}");
  w.app().mainloop();
  w.app()._on_window_closed();
  EXPECT_FALSE(child->alive());
  EXPECT_TRUE(child->exit_code().has_value()) << "the child was waited for";
  EXPECT_NE(kill(pid, 0), 0) << "the capture child is gone (ended and reaped)";
  // The program exits right after this without waiting for the run, so the child removed the
  // folder before it ended. (Here the abandoned worker may also have removed it by now.)
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  release.open();

  // The abandoned worker sees the stop and reports the page as stopped.
  ASSERT_TRUE(test::wait_until([&] { return !w.app().session.running(); }, std::chrono::minutes(2)))
      << "hang guard: the worker did not end";
  std::vector<std::string> statuses;
  std::string final_status;
  while (auto ev = w.app().session.try_next()) {
    if (const auto* shown = std::get_if<PageEvent>(&*ev)) statuses.emplace_back(status_text(shown->page.status));
    if (const auto* status = std::get_if<StatusEvent>(&*ev)) final_status = status->message;
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"stopped"}));
  EXPECT_EQ(final_status, "Stopped.");
}

}  // namespace
}  // namespace skimrook
