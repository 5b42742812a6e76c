// The main window under X (the test command provides DISPLAY, e.g. Xvfb), driven through its Tcl
// interpreter: defaults, Save Config, the folder chooser, event polling, page rows, the error
// handlers, and start-up failures of the real program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config_manager.h"
#include "run_record.h"
#include "skimrook_app.h"
#include "test_fixtures.h"
#include "utils.h"

namespace skimrook {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

const std::string kGeneral = widgets::tab_general;
const std::string kTor = widgets::tab_tor;
const std::string kBrowser = widgets::tab_browser;
const std::string kCrawl = widgets::tab_crawl;

const char* kDefaultUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36";

void require_display() {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display != nullptr && *display != '\0')
      << "DISPLAY is not set: the window tests need an X server (scripts/test.sh starts Xvfb)";
}

// One window on a sandbox folder. Message boxes and the directory chooser are replaced in the
// window's interpreter by recorders, so nothing modal ever waits for a click.
class WindowFixture {
 public:
  explicit WindowFixture(const TempDir& dir)
      : app_(AppOptions{dir / ".config.json", dir.path(), fs::path(SKIMROOK_BINARY_DIR) / "skimrook"}) {
    eval(
        "set ::test_boxes {}\n"
        "proc ::tk_messageBox {args} { lappend ::test_boxes $args; return ok }\n"
        "set ::test_chooser {}\n"
        "set ::test_chooser_answer {}\n"
        "proc ::tk_chooseDirectory {args} { lappend ::test_chooser $args; return $::test_chooser_answer }");
    eval("update");
  }

  SkimrookApp& app() { return app_; }
  std::string eval(const std::string& script) { return app_.interp().eval(script); }
  std::string var(const std::string& name) { return app_.interp().get_var(name); }
  void set(const std::string& name, const std::string& value) { app_.interp().set_var(name, value); }

  // Types into an entry the way a user would: clear it, then insert.
  void type_into(const std::string& entry, const std::string& text) {
    eval(entry + " delete 0 end\n" + entry + " insert 0 " + tcl::quote(text));
  }
  void save() { eval(std::string(widgets::save_button) + " invoke"); }

  std::vector<std::string> boxes() { return list(eval("set ::test_boxes")); }
  std::vector<std::string> list(const std::string& text) { return tcl::split_list(app_.interp().raw(), text); }
  std::string log() { return eval(std::string(widgets::log_text) + " get 1.0 {end - 1 chars}"); }
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    for (const auto& item : list(eval(app_.tree + " children {}"))) {
      out.push_back(list(eval(app_.tree + " item " + item + " -values")));
    }
    return out;
  }

  // Runs the event loop until `done` holds; false after `limit` (a hang guard, not a timing check).
  template <typename Pred>
  bool pump_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  SkimrookApp app_;
};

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
      {"url_var", SkimrookApp::default_start_url},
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
  EXPECT_EQ(w.eval(kGeneral + ".url get"), SkimrookApp::default_start_url);
  EXPECT_EQ(w.eval(kGeneral + ".url cget -width"), "40");
  EXPECT_EQ(w.eval(std::string(widgets::output_dir_entry) + " get"), dir.path().string());
  EXPECT_EQ(w.eval(kTor + ".proxy get"), "socks5://127.0.0.1:9050");
  EXPECT_EQ(w.eval(kTor + ".password cget -show"), "*");
  EXPECT_EQ(w.eval(kBrowser + ".timeout get"), "30000");
  EXPECT_EQ(w.eval(kCrawl + ".max_pages get"), "25");
  EXPECT_EQ(w.eval(kGeneral + ".proxy_enabled instate selected"), "1");
  EXPECT_EQ(w.eval(kGeneral + ".rotate instate selected"), "0");
  EXPECT_EQ(w.eval(kCrawl + ".same_domain instate selected"), "1");
  EXPECT_EQ(w.eval(std::string(widgets::status_label) + " cget -text"), "Ready.");

  // Title, size, tabs, buttons, table headings.
  EXPECT_EQ(w.eval("wm title ."), "Skimrook Version 1.2");
  EXPECT_EQ(w.eval("wm minsize ."), "980 700");
  EXPECT_EQ(w.eval("winfo width ."), "1200");
  EXPECT_EQ(w.eval("winfo height ."), "820");
  const std::string nb = widgets::notebook;
  EXPECT_EQ(w.eval(nb + " index current"), "0");
  std::vector<std::string> tabs;
  for (int i = 0; i < 4; ++i) tabs.push_back(w.eval(nb + " tab " + std::to_string(i) + " -text"));
  EXPECT_EQ(tabs, (std::vector<std::string>{"General", "Tor", "Browser", "Crawl"}));
  EXPECT_EQ(w.eval(std::string(widgets::start_button) + " cget -text"), "Start Run");
  EXPECT_EQ(w.eval(std::string(widgets::stop_button) + " cget -text"), "Stop");
  EXPECT_EQ(w.eval(std::string(widgets::save_button) + " cget -text"), "Save Config");
  EXPECT_EQ(w.eval(std::string(widgets::rotate_button) + " cget -text"), "Rotate Now");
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
  const std::string left_before = w.eval(std::string("winfo width ") + widgets::left);
  const int right_before = std::stoi(w.eval(std::string("winfo width ") + widgets::right));
  w.eval("wm geometry . 1260x820\nupdate");
  EXPECT_EQ(w.eval(std::string("winfo width ") + widgets::left), left_before);
  EXPECT_EQ(std::stoi(w.eval(std::string("winfo width ") + widgets::right)), right_before + 60);
}

TEST_F(WindowTest, FieldEditsReachTheMirrorAtOnce) {
  WindowFixture w(dir);
  w.type_into(kTor + ".control_port", "9151");
  EXPECT_EQ(w.app().fields.whole("control_port_var"), 9151);
  w.eval(kGeneral + ".rotate invoke");
  EXPECT_TRUE(w.app().fields.boolean("rotate_var"));
  w.eval(kGeneral + ".proxy_enabled invoke");
  EXPECT_FALSE(w.app().fields.boolean("proxy_enabled_var"));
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
  const std::string browse = std::string(widgets::browse_button) + " invoke";
  w.set("::test_chooser_answer", "/tmp/chosen place");
  w.type_into(widgets::output_dir_entry, "/srv/out");
  w.eval(browse);
  EXPECT_EQ(w.var("output_dir_var"), "/tmp/chosen place");

  w.set("::test_chooser_answer", "");  // cancelled
  w.eval(browse);
  EXPECT_EQ(w.var("output_dir_var"), "/tmp/chosen place");

  w.type_into(widgets::output_dir_entry, "");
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
    for (int i = 1; i <= 20; ++i) w.app()._emit(Json{{"type", "log"}, {"message", "line " + std::to_string(i)}});
    w.app()._emit(Json{{"type", "status"}, {"message", "Capturing 1/2: http://127.0.0.1/"}});
    w.app()._emit(Json{{"type", "progress"}, {"value", 50.0}});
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
  EXPECT_EQ(w.eval(std::string(widgets::progress_bar) + " cget -value"), "50.0");

  // The poll keeps running: a later event shows too.
  w.app()._emit(Json{{"type", "log"}, {"message", "later"}});
  ASSERT_TRUE(w.pump_until([&] { return lines() == 21; }));
}

TEST_F(WindowTest, EventKindsWithMissingKeysAndUnknownTypes) {
  WindowFixture w(dir);
  w.set("status_var", "before");
  w.app()._emit(Json{{"type", "bogus"}, {"message", "never shown"}});
  w.app()._emit(Json{{"message", "no type"}});
  w.app()._emit(Json::array({1, 2}));
  w.app()._emit(Json{{"type", "progress"}, {"value", 12.5}});
  w.app()._emit(Json{{"type", "status"}});
  w.app()._emit(Json{{"type", "log"}});
  w.app()._emit(Json{{"type", "log"}, {"message", "Screenshot failed: first line\nsecond line\nthird line"}});
  ASSERT_TRUE(w.pump_until([&] { return w.log().find("third line") != std::string::npos; }));
  EXPECT_EQ(w.var("status_var"), "");
  EXPECT_DOUBLE_EQ(std::stod(w.var("progress_var")), 12.5);
  EXPECT_TRUE(std::regex_match(
      w.log(),
      std::regex(
          R"(\[\d\d:\d\d:\d\d\] \n\[\d\d:\d\d:\d\d\] Screenshot failed: first line\nsecond line\nthird line\n)")))
      << w.log();
  EXPECT_EQ(w.log().find("never shown"), std::string::npos);

  w.app()._emit(Json{{"type", "progress"}});
  w.app()._emit(Json{{"type", "log"}, {"message", "done"}});
  ASSERT_TRUE(w.pump_until([&] { return w.log().find("done") != std::string::npos; }));
  EXPECT_DOUBLE_EQ(std::stod(w.var("progress_var")), 0.0);
}

struct PageCase {
  const char* what;
  Json page;
  std::vector<std::string> row;
};

TEST_F(WindowTest, PageRowsFollowTheCellRules) {
  WindowFixture w(dir);

  Json captured = make_page_result("http://127.0.0.1:8080/a", "/out/screenshots/001_a.png");
  captured["status"] = "ok";
  captured["url_final"] = "http://127.0.0.1:8080/a/";
  captured["title"] = "Page A";
  captured["page_height"] = 2400;
  captured["elapsed_ms"] = 1534;
  captured["depth"] = 0;

  Json failed = make_page_result("http://127.0.0.1:8080/broken", "/out/screenshots/002_broken.png");
  failed["elapsed_ms"] = 812;
  failed["error"] = "net::ERR_CONNECTION_REFUSED";
  failed["depth"] = 1;

  Json stopped = make_stopped_page("http://127.0.0.1:8080/slow", "/out/screenshots/003_slow.png");
  stopped["depth"] = 1;

  Json empty_title = captured;
  empty_title["title"] = "";
  empty_title["url_final"] = nullptr;

  Json sparse = Json{{"url_requested", "http://127.0.0.1:8080/x"}, {"page_height", 0}, {"elapsed_ms", false}};

  const std::vector<PageCase> cases = {
      {"captured",
       captured,
       {"ok", "Page A", "http://127.0.0.1:8080/a/", "2400", "1534", "/out/screenshots/001_a.png"}},
      {"failed", failed, {"error", "", "http://127.0.0.1:8080/broken", "", "812", "/out/screenshots/002_broken.png"}},
      {"stopped", stopped, {"stopped", "", "http://127.0.0.1:8080/slow", "", "", "/out/screenshots/003_slow.png"}},
      {"empty title, null final URL",
       empty_title,
       {"ok", "", "http://127.0.0.1:8080/a", "2400", "1534", "/out/screenshots/001_a.png"}},
      {"no status, zero and false values", sparse, {"", "", "http://127.0.0.1:8080/x", "", "", ""}},
  };
  for (const auto& c : cases) w.app()._emit(Json{{"type", "page"}, {"page", c.page}});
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
  EXPECT_EQ(w.eval("winfo children ."), widgets::root) << "no error dialog appeared";
  // The placeholders of the run buttons do not break the window either.
  w.eval(std::string(widgets::start_button) + " invoke\n" + widgets::stop_button + " invoke\n" +
         widgets::rotate_button + " invoke");
  EXPECT_EQ(w.eval("winfo exists ."), "1");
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
  w.app().active_capture_process.put(child);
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

// Not a check: with SKIMROOK_SCREENSHOT_DIR set, fills the window as a run would and saves one
// PNG per tab there (ImageMagick's import), for looking at the theme and layout.
TEST_F(WindowTest, Screenshots) {
  const char* out = std::getenv("SKIMROOK_SCREENSHOT_DIR");
  if (out == nullptr) GTEST_SKIP() << "set SKIMROOK_SCREENSHOT_DIR to take screenshots";
  WindowFixture w(dir);
  const char* hosts[] = {"127.0.0.1:8080/",
                         "127.0.0.1:8080/about/",
                         "127.0.0.1:8080/blog/2024/05/first-post",
                         "127.0.0.1:8080/blog/2024/06/second-post",
                         "127.0.0.1:8080/contact",
                         "127.0.0.1:8080/slow"};
  w.app()._emit(Json{{"type", "log"}, {"message", "Preparing crawl queue..."}});
  w.app()._emit(Json{{"type", "log"}, {"message", "Discovered 6 page(s) for capture."}});
  for (int i = 0; i < 6; ++i) {
    const std::string url = std::string("http://") + hosts[i];
    const std::string shot = "/srv/skimrook/screenshots/00" + std::to_string(i + 1) + "_" + url_to_filename(url);
    Json page = make_page_result(url, shot);
    if (i == 3) {
      page["elapsed_ms"] = 30012;
      page["error"] = "Navigation timed out after 30000 ms";
    } else if (i == 5) {
      page = make_stopped_page(url, shot);
    } else {
      page["status"] = "ok";
      page["url_final"] = url;
      page["title"] = i == 0 ? "Home - Example Site" : "Example page " + std::to_string(i + 1);
      page["page_height"] = 900 + 1731 * i;
      page["elapsed_ms"] = 2400 + 317 * i;
    }
    page["depth"] = i == 0 ? 0 : 1;
    w.app()._emit(Json{{"type", "status"}, {"message", "Capturing " + std::to_string(i + 1) + "/6: " + url}});
    w.app()._emit(Json{{"type", "page"}, {"page", page}});
    w.app()._emit(Json{{"type", "progress"}, {"value", (i + 1) / 6.0 * 100.0}});
    std::string status = page["status"].get<std::string>();
    for (auto& ch : status) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    w.app()._emit(Json{{"type", "log"}, {"message", status + ": " + url}});
    if (i == 3) {
      w.app()._emit(Json{{"type", "log"},
                         {"message",
                          "Screenshot failed: Navigation timed out after 30000 ms\n"
                          "  while waiting for network idle on http://127.0.0.1:8080/blog/2024/06/second-post"}});
    }
  }
  w.app()._emit(Json{{"type", "log"}, {"message", "Stop requested by user."}});
  w.app()._emit(Json{{"type", "log"}, {"message", "JSON log saved: /srv/skimrook/logs/run_2024-06-11_142233.json"}});
  w.app()._emit(
      Json{{"type", "log"}, {"message", "HTML report saved: /srv/skimrook/reports/run_2024-06-11_142233.html"}});
  w.app()._emit(Json{{"type", "status"}, {"message", "Stopped."}});
  w.type_into(kTor + ".password", "hunter2");
  ASSERT_TRUE(w.pump_until([&] { return w.var("status_var") == "Stopped."; }));
  w.eval("update");
  const char* tabs[] = {"general", "tor", "browser", "crawl"};
  for (int i = 0; i < 4; ++i) {
    w.eval(std::string(widgets::notebook) + " select " + std::to_string(i) + "\nupdate");
    w.pump_until([] { return false; }, std::chrono::milliseconds(300));
    const std::string file = std::string(out) + "/window_" + tabs[i] + ".png";
    const std::string cmd = "import -window root -crop 1200x820+0+0 +repage " + file;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

}  // namespace
}  // namespace skimrook
