// skimrook-run as a user starts it: the built executable against a loopback site, without a
// display. Its exit statuses, what it writes on standard output and standard error (with and
// without a terminal), Stop by SIGINT and SIGTERM, the end at once on a second SIGINT, the
// configuration left as it was, the same record as a run from the window, and the example systemd
// units.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "archive_test_support.h"
#include "browser_process.h"
#include "capture_test_support.h"
#include "config_manager.h"
#include "incomplete_site.h"
#include "output_folder.h"
#include "pipeline_harness.h"
#include "run_process.h"
#include "sha256.h"
#include "test_fixtures.h"
#include "warc_reader.h"
#include "window_fixture.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::html_page;
using test::read_text;

// Browser profiles and capture folders of this program go under one private folder.
const test::PrivateTmpRoot tmp_root;

using test::announced_log;
using test::capture_child_of;
using test::capture_children_of;
using test::environment_without_display;
using test::files_below;
using test::journal_lines;
using test::kRunBinary;
using test::outcome_of;
using test::RunOutcome;
using test::RunProcess;

// The loopback site: "/" links to "/about"; "/unreachable" answers the crawl but sends the
// browser to a port that refuses connections; "/stall" holds the browser's request until the test
// lets it go.
class Site {
 public:
  Site() {
    auto& s = srv_.server();
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("Home", {"/about"}), "text/html; charset=utf-8");
    });
    s.Get("/about", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("About", {"/"}), "text/html; charset=utf-8");
    });
    s.Get("/unreachable", [this](const httplib::Request& req, httplib::Response& res) {
      if (test::from_browser(req)) {
        res.set_redirect(refused_.url("/"));
        return;
      }
      res.set_content(html_page("Reachable for the crawl", {}), "text/html; charset=utf-8");
    });
    s.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      if (test::from_browser(req)) {
        browser_asked_ = true;
        gate_.wait(std::chrono::seconds(120));
      }
      res.set_content(html_page("Stalled", {}), "text/html; charset=utf-8");
    });
    srv_.start();
  }
  ~Site() { gate_.open(); }

  [[nodiscard]] std::string url(const std::string& path) const { return srv_.url(path); }
  [[nodiscard]] std::string refused_url() const { return refused_.url("/"); }
  [[nodiscard]] bool browser_asked() const { return browser_asked_; }
  [[nodiscard]] int port() const { return srv_.port(); }

 private:
  test::Gate gate_;
  std::atomic<bool> browser_asked_{false};
  test::ClosedPort refused_;
  test::LocalServer srv_;
};

// A sandbox with the test configuration in it, outside the folder the program runs in ("work").
struct Sandbox {
  test::TempDir dir;
  fs::path work = dir / "work";
  fs::path config = dir / "config.json";

  Sandbox() {
    fs::create_directory(work);
    save_config(test::test_config(), config);
  }
  // The options of every run here: the test configuration, no Tor, a small page count.
  [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> args{"--config", config.string(), "--no-tor", "--max-pages", "5"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SkimrookRun, ExitStatuses) {
  const Site site;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after Sandbox::args
    int status;
    bool creates;  // whether the run leaves its folders in the working folder
  };
  const std::vector<Case> cases = {
      {"finished", {"--url", site.url("/"), "--follow-links"}, 0, true},
      {"no page found", {"--url", site.refused_url()}, 1, true},
      {"no page captured", {"--url", site.url("/unreachable")}, 1, true},
      {"missing --url", {}, 2, false},
      {"bad option", {"--url", site.url("/"), "--fast"}, 2, false},
      {"bad value", {"--url", site.url("/"), "--max-depth", "two"}, 2, false},
      {"unknown --set key", {"--url", site.url("/"), "--set", "crawl.speed=3"}, 2, false},
      {"password from the command line", {"--url", site.url("/"), "--set", "tor.password=\"x\""}, 2, false},
      {"bad configuration value", {"--url", site.url("/"), "--set", "crawl.max_body_bytes=\"a\""}, 2, false},
      {"unreadable configuration", {"--url", site.url("/"), "--config", "/nonexistent/skimrook.json"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox box;
    const std::string config_before = read_text(box.config);
    RunProcess run(box.work, box.args(c.args));
    const auto status = run.wait();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, c.status) << run.err();
    EXPECT_EQ(read_text(box.config), config_before);
    if (!c.creates) {
      EXPECT_TRUE(entries(box.work).empty());
      EXPECT_EQ(run.out(), "");
      EXPECT_NE(run.err().find("skimrook-run: "), std::string::npos) << run.err();
      continue;
    }
    // Standard output: only paths, each of a file that exists; the log and the report among them.
    const auto lines = run.out_lines();
    bool log = false;
    bool report = false;
    for (const std::string& line : lines) {
      EXPECT_TRUE(fs::is_regular_file(line)) << line;
      log = log || (line.ends_with(".json") && line.find("/logs/run_") != std::string::npos);
      report = report || (line.ends_with(".html") && line.find("/reports/run_") != std::string::npos);
    }
    EXPECT_TRUE(log && report) << run.out();
    // Standard error: Live Log lines, no progress line on a pipe.
    EXPECT_NE(run.err().find("] JSON log saved: "), std::string::npos) << run.err();
    EXPECT_EQ(run.err().find('\r'), std::string::npos);
  }
  test::expect_nothing_left_in(tmp_root.path());
}

// Counts the times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A run that captured its pages but could not write a file it owes fails, so that a watcher's
// cron job sees the missing proof: a time-stamp authority that refuses, and a full disk.
TEST(SkimrookRun, AFileTheRunOwesAndCouldNotWriteFailsTheRun) {
  const Site site;
  {
    SCOPED_TRACE("a time stamp that was asked for");
    const Sandbox box;
    const test::ClosedPort authority;
    RunProcess run(box.work, box.args({"--url", site.url("/"), "--set",
                                       "evidence.timestamp_urls=[\"" + authority.url("/") + "\"]"}));
    const auto status = run.wait();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1) << run.err();
    EXPECT_EQ(occurrences(run.err(), "] Time stamp "), 1U) << run.err();
    EXPECT_NE(run.err().find("] Hash list saved: "), std::string::npos) << run.err();
  }
  {
    SCOPED_TRACE("a full disk");
    // Pages whose pictures do not compress away, so that a small disk fills after a few of them.
    test::LocalServer noisy;
    constexpr int kPages = 10;
    noisy.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      std::string body = "<!doctype html><title>Page " + std::to_string(n) + "</title><p>";
      for (int k = 0; k < kPages; ++k)
        body += "<a href=\"/n/" + std::to_string(k) + "\">" + std::to_string(k) + "</a> ";
      body += "</p>";
      unsigned colour = 2654435761U * static_cast<unsigned>(n + 1);
      for (int row = 0; row < 60; ++row) {
        colour = colour * 1103515245U + 12345U;
        char style[64];
        std::snprintf(style, sizeof style, "<div style=\"height:40px;background:#%06x\">", colour & 0xFFFFFFU);
        body += style + std::string(static_cast<std::size_t>(50 + colour % 150), 'x') + "</div>";
      }
      res.set_content(body, "text/html; charset=utf-8");
    });
    noisy.start();
    const Sandbox box;
    // The run's whole output goes onto a 400 KiB file system of its own, mounted in a mount
    // namespace of the run's own; the logs are copied out after the run, which cannot see them.
    const fs::path disk = box.dir / "disk";
    const fs::path logs = box.dir / "logs-after";
    fs::create_directory(disk);
    // The shell takes the file system's folder ($0) and where to copy the logs ($1), then runs
    // the program with its arguments.
    const std::vector<std::string> prefix = {
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o size=400k skimrook-test \"$0\" || exit 99; cd \"$0\" || exit 99; out=\"$1\"; shift; "
        "\"$@\"; status=$?; cp -r \"$0/logs\" \"$out\" 2>/dev/null; exit $status",
        disk.string(),
        logs.string()};
    RunProcess run(box.work,
                   {"--config", box.config.string(), "--no-tor", "--follow-links", "--max-pages",
                    std::to_string(kPages), "--url", noisy.url("/n/0"), "--out", "."},
                   false, false, prefix);
    const auto status = run.wait();
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_NE(*status, 99) << "the test's file system could not be mounted: " << run.err();
    EXPECT_EQ(*status, 1) << run.err();
    const std::string err = run.err();
    // Said once, naming the folder, however many pages it stopped.
    EXPECT_EQ(occurrences(err, "] No space left on the disk of " + (disk / "screenshots").string() +
                                   ": the run goes on, and each page that cannot be written is an error."),
              1U)
        << err;
    EXPECT_EQ(occurrences(err, "No space left on the disk of"), 1U) << err;
    EXPECT_GE(occurrences(err, "] SUCCESS: "), 1U) << err;
    EXPECT_GE(occurrences(err, "] ERROR: "), 2U) << err;
    EXPECT_NE(err.find("] Cannot save the web archive: "), std::string::npos) << err;
    // The record is still written and says which pages could not be.
    ASSERT_TRUE(fs::is_directory(logs)) << err;
    for (const auto& entry : fs::directory_iterator(logs)) {
      if (entry.path().extension() != ".json") continue;
      const Json record = parse_json(read_text(entry.path()));
      std::size_t full = 0;
      for (const Json& page : record["pages"]) {
        if (page["status"] == "error" &&
            page["error"].get<std::string>().find("No space left on device") != std::string::npos) {
          ++full;
        }
      }
      EXPECT_GE(full, 2U);
    }
  }
  test::expect_nothing_left_in(tmp_root.path());
}

TEST(SkimrookRun, ASignalStopsTheRunWhichStillWritesItsRecord) {
  struct Case {
    const char* name;
    int sig;
    bool ctrl_c;  // typed on the terminal, which signals the foreground process group
    int expected;
  };
  const Case cases[] = {{"SIGINT", SIGINT, false, 130}, {"SIGTERM", SIGTERM, false, 143}, {"Ctrl+C", 0, true, 130}};
  for (const auto& [name, sig, ctrl_c, expected] : cases) {
    SCOPED_TRACE(name);
    const Site site;
    const Sandbox box;
    RunProcess run(box.work, box.args({"--url", site.url("/stall")}), ctrl_c);
    ASSERT_TRUE(test::wait_until([&] { return site.browser_asked(); }, std::chrono::minutes(2)));
    if (ctrl_c) {
      run.type("\x03");
    } else {
      run.signal(sig);
    }
    const auto status = run.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, expected) << run.err();
    const auto lines = run.out_lines();
    ASSERT_GE(lines.size(), 2u) << run.err();
    EXPECT_TRUE(lines[0].ends_with(".json") && fs::is_regular_file(lines[0]));
    EXPECT_TRUE(lines[1].ends_with(".html") && fs::is_regular_file(lines[1]));
    const Json record = parse_json(read_text(lines[0]));
    ASSERT_EQ(record["pages"].size(), 1u);
    EXPECT_EQ(record["pages"][0]["status"], "stopped");
    EXPECT_NE(run.err().find("Stop requested by"), std::string::npos) << run.err();
  }
  test::expect_nothing_left_in(tmp_root.path());
}

TEST(SkimrookRun, ASecondSigintEndsAtOnceLeavingNoBrowserAndNoCaptureFolder) {
  const Site site;
  const Sandbox box;
  RunProcess run(box.work, box.args({"--url", site.url("/stall")}));
  ASSERT_TRUE(test::wait_until([&] { return site.browser_asked(); }, std::chrono::minutes(2)));
  // A paused capture child ends only when it is killed, so the first SIGINT's Stop waits for it
  // (about a second), and the second SIGINT comes while the run is still stopping.
  const std::optional<pid_t> child = capture_child_of(run.pid());
  ASSERT_TRUE(child.has_value());
  ::kill(*child, SIGSTOP);
  run.signal(SIGINT);
  ASSERT_TRUE(test::wait_until([&] { return run.err().find("Stop requested by SIGINT.") != std::string::npos; },
                               std::chrono::seconds(30)));
  run.signal(SIGINT);
  const auto status = run.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 130) << run.err();
  EXPECT_NE(run.err().find("Ended at once by a second SIGINT"), std::string::npos) << run.err();
  test::expect_nothing_left_in(tmp_root.path());
}

// The lines a terminal shows after `text`: a carriage return moves to the line's start, "ESC [K"
// erases from there to its end, a line feed starts the next line.
std::vector<std::string> screen_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      cursor = 0;
    } else if (c == '\n') {
      lines.push_back(line);
      line.clear();
      cursor = 0;
    } else if (c == '\033' && text.compare(i, 3, "\033[K") == 0) {
      line.resize(cursor);
      i += 2;
    } else {
      if (cursor < line.size()) {
        line[cursor] = c;
      } else {
        line.push_back(c);
      }
      ++cursor;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(SkimrookRun, AProgressLineOnATerminalOnly) {
  const Site site;
  const Sandbox box;
  RunProcess run(box.work, box.args({"--url", site.url("/"), "--follow-links"}), /*terminal=*/true);
  const auto status = run.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << run.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("\r\033[K"), std::string::npos) << err;
  EXPECT_NE(err.find("Page 1/2"), std::string::npos) << err;
  EXPECT_NE(err.find("JSON log saved: "), std::string::npos) << err;
  // Standard output (not the terminal) still holds only the paths.
  const std::vector<std::string> paths = run.out_lines();
  EXPECT_FALSE(paths.empty());
  for (const std::string& line : paths) EXPECT_TRUE(fs::is_regular_file(line)) << line;

  // With both outputs on the terminal, each path stays on the screen as a line of its own: the
  // progress line is never drawn across it.
  const Sandbox shared;
  RunProcess both(shared.work, shared.args({"--url", site.url("/"), "--follow-links"}), true, true);
  const auto both_status = both.wait();
  ASSERT_TRUE(both_status.has_value());
  EXPECT_EQ(*both_status, 0) << both.err();
  const std::vector<std::string> screen = screen_lines(both.err());
  std::size_t shown = 0;
  for (const std::string& line : screen) {
    if (line.starts_with("/")) {
      EXPECT_TRUE(fs::is_regular_file(line)) << line;
      ++shown;
    }
  }
  EXPECT_EQ(shown, paths.size()) << both.err();
}

TEST(SkimrookRun, HelpAndVersionGoToStandardOutput) {
  const Sandbox box;
  struct Case {
    const char* arg;
    const char* expected;
  };
  for (const Case& c : {Case{"--help", "Usage: skimrook-run"}, Case{"--version", "skimrook-run " SKIMROOK_VERSION}}) {
    RunProcess run(box.work, {c.arg});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(run.out().find(c.expected), std::string::npos) << run.out();
    EXPECT_EQ(run.err(), "");
  }
  EXPECT_TRUE(entries(box.work).empty());
}

// What differs between two runs of one site by nature: the run id, times, the output folder.
std::string masked(std::string text, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
      text.replace(at, folder.size(), "<out>");
    }
  }
  text = std::regex_replace(text, std::regex("\\d{4}-\\d{2}-\\d{2}_\\d{6}"), "<run-id>");
  text = std::regex_replace(text, std::regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?[+-]\\d{2}:\\d{2}"),
                            "<time>");
  return std::regex_replace(text, std::regex("(\"elapsed_ms\": ?)\\d+"), "$1<ms>");
}

TEST(SkimrookRun, GivesTheSameRecordAsTheWindow) {
  test::require_display();
  const Site site;
  const test::TempDir dir;
  Json cfg = test::test_config();
  cfg["crawl"]["follow_links"] = true;
  cfg["tor"]["enabled"] = false;
  save_config(cfg, dir / ".config.json");
  const fs::path window_out = dir / "window_out";
  const fs::path cli_out = dir / "cli_out";

  std::string window_log;
  {
    test::WindowFixture w(dir);
    w.set("url_var", site.url("/"));
    w.set("output_dir_var", window_out.string());
    w.press(widgets::kStartButton);
    ASSERT_TRUE(w.pump_until([&] { return !w.app().session.running(); }, std::chrono::minutes(3)));
    ASSERT_TRUE(w.pump_polls(1));
    for (const std::string& line : w.log_lines()) {
      if (line.starts_with("JSON log saved: ")) window_log = line.substr(16);
    }
  }
  ASSERT_FALSE(window_log.empty());

  // The window saved its fields into the file; the command line reads the same file.
  const Sandbox box;
  RunProcess run(box.work,
                 {"--config", (dir / ".config.json").string(), "--url", site.url("/"), "--out", cli_out.string()});
  ASSERT_EQ(run.wait(), 0) << run.err();
  const auto lines = run.out_lines();
  ASSERT_FALSE(lines.empty());
  const std::string window_text = masked(read_text(window_log), {fs::weakly_canonical(window_out).string()});
  const std::string cli_text = masked(read_text(lines[0]), {fs::weakly_canonical(cli_out).string()});
  EXPECT_EQ(cli_text, window_text);
  EXPECT_NE(cli_text.find("\"success\""), std::string::npos) << cli_text;
}

// A whole run over pages that lose parts beside a clean one: each incomplete page's note is in
// the record's errors, its line in the archive's page list says why, and the command line ends by
// counting them.
TEST(SkimrookRun, EndsByCountingThePagesThatMayBeIncomplete) {
  test::IncompleteSite site;
  const Sandbox box;
  RunProcess run(box.work, box.args({"--url", site.url("/index"), "--follow-links", "--max-depth", "1"}));
  ASSERT_EQ(run.wait(), 0) << run.err();
  site.stop();

  // The last line of standard error.
  std::string err = run.err();
  while (!err.empty() && err.back() == '\n') err.pop_back();
  EXPECT_EQ(err.substr(err.rfind('\n') + 1), "2 of 4 pages may be incomplete.") << err;

  std::string log_path;
  std::string wacz_path;
  for (const std::string& line : run.out_lines()) {
    if (line.ends_with(".json") && line.find("/logs/") != std::string::npos) log_path = line;
    if (line.ends_with(".wacz")) wacz_path = line;
  }
  ASSERT_FALSE(log_path.empty()) << run.out();
  ASSERT_FALSE(wacz_path.empty()) << run.out();

  // The notes, in the record's errors as in the Live Log.
  const Json record = parse_json(read_text(log_path));
  const std::vector<std::string> notes = {
      "Page " + site.url("/cut-length") + " may be incomplete: 1 failed (" + site.url("/cut-length.css") +
          ": net::ERR_CONTENT_LENGTH_MISMATCH)",
      "Page " + site.url("/missing-image") + " may be incomplete: 1 failed (" + site.url("/missing.svg") +
          ": HTTP 404)",
  };
  EXPECT_EQ(record["errors"], Json(notes)) << record["errors"].dump(2);
  for (const std::string& note : notes) EXPECT_NE(err.find("] " + note + "\n"), std::string::npos) << note;
  ASSERT_EQ(record["pages"].size(), 4U);
  for (const Json& page : record["pages"]) EXPECT_EQ(page["status"], "success") << page;

  // The archive's page list: the page's HTTP status and the verdict beside the format's keys.
  const std::string pages = test::run_command("unzip -p " + test::shell_quote(wacz_path) + " pages/pages.jsonl").output;
  std::map<std::string, Json> listed;
  for (const std::string& line : test::split_lines(pages)) {
    if (line.empty()) continue;
    const Json page = parse_json(line);
    if (page.contains("url")) listed[page["url"].get<std::string>()] = page;
  }
  ASSERT_EQ(listed.size(), 4U) << pages;
  for (const char* path : {"/index", "/clean", "/cut-length", "/missing-image"}) {
    SCOPED_TRACE(path);
    const Json& page = listed[site.url(path)];
    std::vector<std::string> keys;
    for (const auto& [key, value] : page.items()) keys.push_back(key);
    const bool complete = std::string_view(path) == "/index" || std::string_view(path) == "/clean";
    std::vector<std::string> expected = {"id", "url", "ts", "title", "status", "complete"};
    if (!complete) expected.emplace_back("incomplete_reasons");
    EXPECT_EQ(keys, expected) << page;
    EXPECT_EQ(page["status"], 200);
    EXPECT_EQ(page["complete"], complete);
  }
  EXPECT_EQ(listed[site.url("/missing-image")]["incomplete_reasons"],
            Json::array({"1 failed (" + site.url("/missing.svg") + ": HTTP 404)"}));
}

// The command line's own numbers are plain decimal: --max-pages 010 lets the crawl find ten pages,
// where the window's field would read eight. No browser is needed to count them: with none to be
// found every capture fails at once, and the run still says what it discovered and records it.
TEST(SkimrookRun, MaxPagesIsReadInPlainDecimal) {
  test::LocalServer site;
  constexpr int kPages = 14;
  site.server().Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> links;
    for (int k = 0; k < kPages; ++k) links.push_back("/p/" + std::to_string(k));
    res.set_content(html_page("Page " + std::string(req.matches[1]), links), "text/html; charset=utf-8");
  });
  site.start();
  const Sandbox box;
  RunProcess run(box.work,
                 {"--config", box.config.string(), "--no-tor", "--follow-links", "--max-depth", "1", "--max-pages",
                  "010", "--url", site.url("/p/0"), "--out", "."},
                 false, false, {"/usr/bin/env", std::string(kChromiumOverrideEnv) + "=/nonexistent/chromium"});
  const auto status = run.wait();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1) << run.err();
  EXPECT_EQ(occurrences(run.err(), "] Discovered 10 page(s) for capture."), 1U) << run.err();
  std::string log_path;
  std::istringstream out(run.out());
  for (std::string line; std::getline(out, line);) {
    if (line.ends_with(".json") && line.find("/logs/run_") != std::string::npos) log_path = line;
  }
  ASSERT_FALSE(log_path.empty()) << run.out();
  EXPECT_EQ(parse_json(read_text(log_path))["settings"]["max_pages"], Json(10));
  test::expect_nothing_left_in(tmp_root.path());
}

// The example units, naming the built executable and a configuration, pass systemd's own check.
TEST(SkimrookRun, TheExampleSystemdUnitsVerify) {
  const test::TempDir dir;
  const fs::path runtime = dir / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path units = dir / "units";
  fs::create_directory(units);
  const fs::path contrib = fs::path(SKIMROOK_SOURCE_DIR) / "contrib";
  for (const char* name : {"skimrook-run.service", "skimrook-run.timer"}) {
    std::string text = read_text(contrib / name);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"%h/skimrook/build/skimrook-run", kRunBinary},
                                   std::pair<std::string, std::string>{"%h/skimrook/weekly", dir.path().string()}}) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to);
    }
    test::write_text(units / name, text);
  }
  const std::string command = "cd " + units.string() + " && XDG_RUNTIME_DIR=" + runtime.string() +
                              " SYSTEMD_LOG_LEVEL=warning systemd-analyze --user verify skimrook-run.service "
                              "skimrook-run.timer > " +
                              (dir / "verify.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << read_text(dir / "verify.txt");
  EXPECT_EQ(read_text(dir / "verify.txt"), "");
}

// The site of the resume tests: "/" links to four pages, and every page holds an image that the
// browser gets only after a moment, so that a run is always in the middle of a capture for a
// while. The pages are one colour, with no text, so that their pictures are the same in every run.
class SlowSite {
 public:
  SlowSite() {
    auto& s = srv_.server();
    for (const std::string path : {"/", "/p1", "/p2", "/p3", "/p4"}) {
      s.Get(path, [path](const httplib::Request&, httplib::Response& res) {
        std::string links;
        if (path == "/") {
          for (int i = 1; i <= 4; ++i) links += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
        }
        res.set_content("<!doctype html><html><head><title>Page " + path +
                            "</title></head><body style=\"margin:0;background:#fff\"><div style=\"display:none\">" +
                            links + "</div><div style=\"height:1400px;background:#9ac\"></div>" +
                            "<img style=\"display:none\" src=\"/slow.png?for=" + path + "\"></body></html>",
                        "text/html; charset=utf-8");
      });
    }
    s.Get("/slow.png", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("", "image/png");
    });
    srv_.start();
  }
  [[nodiscard]] std::string url(const std::string& path) const { return srv_.url(path); }

 private:
  test::LocalServer srv_;
};

// The options of a run of the slow site: its five pages, into "out".
std::vector<std::string> slow_site_args(const Sandbox& box, const SlowSite& site) {
  return box.args({"--url", site.url("/"), "--follow-links", "--max-depth", "1", "--out", "out"});
}

// The slow site captured without a break, once for all the resume tests.
const RunOutcome& uninterrupted_outcome(const SlowSite& site) {
  static const RunOutcome outcome = [&site] {
    const Sandbox box;
    RunProcess run(box.work, slow_site_args(box, site));
    const auto status = run.wait();
    EXPECT_EQ(status, std::optional<int>(0)) << run.err();
    return outcome_of(announced_log(run));
  }();
  return outcome;
}

TEST(SkimrookRun, AnInterruptedRunResumesAsAnUninterruptedRunWouldHaveEnded) {
  const SlowSite site;
  const RunOutcome& whole = uninterrupted_outcome(site);
  ASSERT_EQ(whole.pages.size(), 5U);

  enum class Cut { kKilled, kSecondSigint, kStopped };
  struct Case {
    const char* name;
    Cut cut;
  };
  const Case cases[] = {
      {"killed", Cut::kKilled},
      {"ended at once by a second SIGINT", Cut::kSecondSigint},
      // Stopped: the run writes its report, archive and hash list, which the resumed run moves aside.
      {"stopped by one SIGINT", Cut::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox box;
    const fs::path logs = box.work / "out" / "logs";
    fs::path log;
    std::string run_id;
    {
      RunProcess run(box.work, slow_site_args(box, site));
      // Two pages finished and a third one's capture under way.
      std::optional<pid_t> child;
      ASSERT_TRUE(test::wait_until(
          [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(logs, ec)) {
              if (entry.path().extension() == ".journal") log = entry.path();
            }
            if (log.empty() || journal_lines(log, "page") < 2) return false;
            child = capture_child_of(run.pid());
            return child.has_value();
          },
          std::chrono::minutes(2), std::chrono::milliseconds(10)))
          << run.err();
      if (c.cut == Cut::kSecondSigint) {
        // Paused children hold the first SIGINT's Stop, so that the second comes while it waits
        // (a child may have been started ahead of the next page: every one is paused).
        for (const pid_t paused : capture_children_of(run.pid())) ::kill(paused, SIGSTOP);
        run.signal(SIGINT);
        ASSERT_TRUE(test::wait_until([&] { return run.err().find("Stop requested by SIGINT.") != std::string::npos; },
                                     std::chrono::seconds(30)));
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), std::optional<int>(130)) << run.err();
      } else if (c.cut == Cut::kStopped) {
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), std::optional<int>(130)) << run.err();
        EXPECT_NE(run.err().find("Hash list saved: "), std::string::npos) << run.err();
      } else {
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait(), std::optional<int>(128 + SIGKILL));
      }
      log.replace_extension(".json");
      run_id = log.stem().string().substr(4);
    }
    const int finished = journal_lines(fs::path(log).replace_extension(".journal"), "page");
    ASSERT_GE(finished, 2);
    ASSERT_LT(finished, 5);
    const std::map<std::string, std::string> before = files_below(box.work / "out");
    const std::string journal_before = read_text(fs::path(log).replace_extension(".journal"));

    RunProcess resumed(box.work, {"--config", box.config.string(), "--resume", log.string()});
    ASSERT_EQ(resumed.wait(), std::optional<int>(0)) << resumed.err();
    const std::string note = "Resuming run " + run_id + ": " + std::to_string(finished) + " of 5 pages done.";
    EXPECT_NE(resumed.err().find(note), std::string::npos) << resumed.err();

    // The same pages, statuses and pictures, and every record once, as in the run without a break.
    const RunOutcome outcome = outcome_of(log);
    EXPECT_EQ(outcome.pages, whole.pages);
    EXPECT_EQ(outcome.records, whole.records);
    const Json record = parse_json(read_text(log));
    EXPECT_EQ(record["errors"], Json::array({note}));

    // The hash list holds, and nothing the interrupted run left is gone or changed: its log and
    // journal are the run's own record, rewritten and appended to, and what it wrote at its end is
    // kept under a second file's name, which the hash list names too.
    const std::map<std::string, std::string> after = test::expect_kept_and_hashed(box.work / "out", run_id, before);
    if (c.cut == Cut::kStopped) {
      EXPECT_TRUE(after.contains("reports/run_" + run_id + "-2.html"));
      EXPECT_TRUE(after.contains("archives/run_" + run_id + "-2.wacz"));
      EXPECT_TRUE(after.contains("logs/run_" + run_id + "-2.sha256"));
    }
    EXPECT_TRUE(read_text(fs::path(log).replace_extension(".journal")).starts_with(journal_before));

    // Now the run has ended: it cannot be resumed again.
    RunProcess again(box.work, {"--config", box.config.string(), "--resume", log.string()});
    EXPECT_EQ(again.wait(), std::optional<int>(2));
    EXPECT_NE(again.err().find("has already finished"), std::string::npos) << again.err();
  }
}

TEST(SkimrookRun, ARunKilledAtAnyMomentResumesAsAnUninterruptedRunWouldHaveEnded) {
  const SlowSite site;
  const RunOutcome& whole = uninterrupted_outcome(site);
  ASSERT_EQ(whole.pages.size(), 5U);
  // The moments are random, and each is printed, so that a failure can be had again by its delay.
  std::random_device random;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto delay = std::chrono::milliseconds(300 + random() % 14000);
    SCOPED_TRACE("killed " + std::to_string(delay.count()) + " ms after its start");
    const Sandbox box;
    const fs::path logs = box.work / "out" / "logs";
    RunProcess run(box.work, slow_site_args(box, site));
    const std::optional<int> ended = run.wait(delay);
    if (!ended) {
      run.signal(SIGKILL);
      EXPECT_EQ(run.wait(), std::optional<int>(128 + SIGKILL));
    }
    fs::path log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      if (entry.path().extension() == ".journal") log = fs::path(entry.path()).replace_extension(".json");
    }
    // Killed before its log's name was taken: nothing to resume, and nothing was recorded.
    if (log.empty()) continue;
    const std::map<std::string, std::string> before = files_below(box.work / "out");
    // A kill after the end line finds the run finished (only a signal here could have stopped it).
    const bool had_ended =
        ended == std::optional<int>(0) || journal_lines(fs::path(log).replace_extension(".journal"), "end") > 0;
    RunProcess resumed(box.work, {"--config", box.config.string(), "--resume", log.string()});
    const std::optional<int> status = resumed.wait();
    if (had_ended) {
      // The run had ended: it cannot be resumed, and its files are as it left them.
      EXPECT_EQ(status, std::optional<int>(2)) << resumed.err();
      EXPECT_EQ(files_below(box.work / "out"), before);
      continue;
    }
    ASSERT_EQ(status, std::optional<int>(0)) << resumed.err();
    const RunOutcome outcome = outcome_of(log);
    EXPECT_EQ(outcome.pages, whole.pages);
    EXPECT_EQ(outcome.records, whole.records);
    // Nothing the killed run left is gone or changed, but its log and journal, which go on.
    (void)test::expect_kept_and_hashed(box.work / "out", log.stem().string().substr(4), before);
  }
}

TEST(SkimrookRun, AResumeIsRefusedWithoutAJournalOrWithOptionsThatShapeTheRun) {
  const Site site;
  const Sandbox box;
  RunProcess whole(box.work, box.args({"--url", site.url("/"), "--out", "out"}));
  ASSERT_EQ(whole.wait(), std::optional<int>(0)) << whole.err();
  const fs::path log = announced_log(whole);
  ASSERT_FALSE(log.empty());
  // A copy of the log under another run's name, with no journal beside it.
  const fs::path lone = log.parent_path() / "run_2020-01-01_000000.json";
  fs::copy_file(log, lone);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"a run that ended", {"--resume", log.string()}, "has already finished"},
      {"a log without a journal", {"--resume", lone.string()}, "has no journal beside it"},
      {"a log that is not there", {"--resume", (log.parent_path() / "run_none.json").string()}, "no such run log"},
      {"with --url", {"--resume", log.string(), "--url", site.url("/")}, "--url cannot be given with --resume"},
      {"with --out", {"--resume", log.string(), "--out", "elsewhere"}, "--out cannot be given with --resume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--config", box.config.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto listed = entries(box.work / "out" / "logs");
    RunProcess run(box.work, args);
    EXPECT_EQ(run.wait(), std::optional<int>(2));
    EXPECT_NE(run.err().find(c.says), std::string::npos) << run.err();
    EXPECT_EQ(entries(box.work / "out" / "logs"), listed);
  }
}

}  // namespace
}  // namespace skimrook
