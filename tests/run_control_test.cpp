// Whole runs started and stopped from the real window: the buttons are pressed through the
// window's interpreter, pages come from a local fixture site and are captured by the real
// program in capture mode with the real Chromium.

#include <gtest/gtest.h>
#include <tcl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_process.h"
#include "capture_test_support.h"
#include "config_manager.h"
#include "skimrook_app.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::LocalServer;
using test::read_text;
using test::TempDir;

test::PrivateTmpRoot tmp_root;

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display != nullptr && *display != '\0') << "the window tests need DISPLAY (scripts/test.sh starts Xvfb)";

    server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Home</title></head><body><p>home</p></body></html>", "text/html");
    });
    // A page whose image never finishes loading: its capture waits until the time-out.
    server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Slow</title></head><body><img src=\"/hang.png\"></body></html>",
                      "text/html");
    });
    server.server().Get("/hang.png", [this](const httplib::Request&, httplib::Response& res) {
      hang_requested.store(true);
      for (int i = 0; i < 300 && !closing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      res.set_content("", "image/png");
    });
    server.start();

    Config cfg = default_config();
    cfg["browser"]["settle_delay_ms"] = 0;
    cfg["browser"]["scroll_delay_ms"] = 0;
    save_config(cfg, dir / ".config.json");

    app = std::make_unique<SkimrookApp>(
        AppOptions{dir / ".config.json", dir.path(), fs::path(SKIMROOK_BINARY_DIR) / "skimrook"});
    eval("set ::test_boxes {}\nproc ::tk_messageBox {args} { lappend ::test_boxes $args; return ok }");
    app->interp().set_var("proxy_enabled_var", "0");
    app->interp().set_var("output_dir_var", (dir / "out").string());
    app->interp().set_var("timeout_var", "20000");
  }

  void TearDown() override {
    closing.store(true);
    app.reset();  // stops and joins a run that is still going
    server.stop();
  }

  std::string eval(const std::string& script) { return app->interp().eval(script); }
  std::string status() { return app->interp().get_var("status_var"); }
  std::string log() { return eval(std::string(widgets::log_text) + " get 1.0 {end - 1 chars}"); }
  std::vector<std::string> list(const std::string& text) { return tcl::split_list(app->interp().raw(), text); }
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    for (const auto& item : list(eval(app->tree + " children {}"))) {
      out.push_back(list(eval(app->tree + " item " + item + " -values")));
    }
    return out;
  }
  void press(const char* button) { eval(std::string(button) + " invoke"); }

  // Runs the event loop until `done` holds; false after `limit` (a hang guard, not a timing check).
  template <typename Pred>
  bool pump_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs the event loop until the window has polled its event queue `count` more times, so that
  // whatever was queued before the call has been shown. The window's poll and the timers set here
  // are timers of one event loop, which fires timers in the order they fall due (those due
  // together in the order they were made): a timer set one poll interval from now fires after the
  // poll already pending, and each timer set from the one before fires after the poll that the
  // pending one set up. False after `limit` (a hang guard).
  bool pump_polls(int count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto left = std::make_shared<int>(count);
    count_polls(left);
    return pump_until([&] { return *left <= 0; }, limit);
  }
  void count_polls(const std::shared_ptr<int>& left) {
    app->interp().after(SkimrookApp::poll_interval_ms, [this, left] {
      if (--*left > 0) count_polls(left);
    });
  }
  bool run_ended() { return !app->worker_running.load() && (status() == "Stopped." || status().starts_with("Finished")); }

  std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  }

  TempDir dir;
  LocalServer server;
  std::atomic<bool> closing{false};
  std::atomic<bool> hang_requested{false};  // the slow page's browser asked for its image
  std::unique_ptr<SkimrookApp> app;
};

TEST_F(RunControlTest, OnePageRunFillsTableLogAndReports) {
  app->interp().set_var("url_var", server.url("/"));
  press(widgets::start_button);
  EXPECT_EQ(status(), "Starting run...");
  ASSERT_TRUE(pump_until([&] { return run_ended(); })) << "status: " << status() << "\n" << log();
  // The final events come in the same drain as the worker's end; let one more poll show them.
  ASSERT_TRUE(pump_until([&] { return app->interp().get_var("progress_var") == "100.0"; }, std::chrono::seconds(5)));

  const auto table = rows();
  ASSERT_EQ(table.size(), 1u) << log();
  EXPECT_EQ(table[0][0], "success");
  EXPECT_EQ(table[0][1], "Home");
  EXPECT_EQ(table[0][2], server.url("/"));
  EXPECT_TRUE(status().starts_with("Finished. Report: run_")) << status();

  const std::string text = log();
  EXPECT_NE(text.find("Configuration saved to .config.json\n"), std::string::npos);
  EXPECT_LT(text.find("Configuration saved to .config.json"), text.find("Preparing crawl queue..."));
  EXPECT_NE(text.find("SUCCESS: " + server.url("/")), std::string::npos) << text;
  EXPECT_NE(text.find("HTML report saved: "), std::string::npos);

  const auto shots = files_in(dir / "out" / "screenshots");
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_TRUE(shots[0].filename().string().starts_with("001_"));
  ASSERT_EQ(files_in(dir / "out" / "logs").size(), 1u);
  ASSERT_EQ(files_in(dir / "out" / "reports").size(), 1u);
  const Json record = parse_json(read_text(files_in(dir / "out" / "logs")[0]));
  EXPECT_EQ(record["pages"].size(), 1u);
  EXPECT_TRUE(record["errors"].empty());

  // Opened from disk in a browser, the report shows the screenshot: the relative link reaches it.
  auto browser = BrowserProcess::launch({});
  auto& cdp = browser->client();
  const std::string report_url = "file://" + files_in(dir / "out" / "reports")[0].string();
  const std::string target = cdp.call("Target.createTarget", {{"url", report_url}}).value("targetId", "");
  const std::string session =
      cdp.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).value("sessionId", "");
  bool images_loaded = false;
  for (int i = 0; i < 100 && !images_loaded; ++i) {
    const auto reply = cdp.call(
        "Runtime.evaluate",
        {{"expression",
          "document.readyState === 'complete' && document.images.length === 1 && "
          "Array.from(document.images).every(img => img.complete && img.naturalWidth > 0)"},
         {"returnByValue", true}},
        session);
    images_loaded = reply["result"].value("value", false);
    if (!images_loaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(images_loaded) << "the report's screenshot did not load from " << report_url;
  browser->close();
}

TEST_F(RunControlTest, StopDuringCaptureListsPageAsStoppedAndLeavesNoBrowser) {
  app->interp().set_var("url_var", server.url("/slow"));
  press(widgets::start_button);
  // The child is published before it is started: wait for its process id.
  pid_t child = -1;
  ASSERT_TRUE(pump_until([&] {
    const auto active = app->active_capture_process.get();
    child = active ? active->pid() : -1;
    return child > 0;
  })) << log();
  // The page's browser asks for the image that never comes: the capture is inside its navigation.
  ASSERT_TRUE(pump_until([&] { return hang_requested.load(); })) << "hang guard: the image was never asked for";

  // A second press while the run goes on only shows the box.
  press(widgets::start_button);
  const auto boxes = list(eval("set ::test_boxes"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Already Running"), std::string::npos);
  EXPECT_NE(boxes[0].find("A run is already in progress."), std::string::npos);

  press(widgets::stop_button);
  EXPECT_EQ(status(), "Stop requested...");
  ASSERT_TRUE(pump_until([&] { return run_ended(); }, std::chrono::seconds(30))) << status() << "\n" << log();
  ASSERT_TRUE(pump_until([&] { return app->interp().get_var("progress_var") == "100.0"; }, std::chrono::seconds(5)));
  EXPECT_EQ(status(), "Stopped.");

  const auto table = rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0][0], "stopped");
  EXPECT_NE(log().find("Stop requested by user."), std::string::npos);

  const auto logs = files_in(dir / "out" / "logs");
  ASSERT_EQ(logs.size(), 1u);
  const Json record = parse_json(read_text(logs[0]));
  ASSERT_FALSE(record["errors"].empty());
  EXPECT_EQ(record["errors"].back(), "Run stopped by user.");
  EXPECT_EQ(record["pages"][0]["status"], "stopped");
  EXPECT_EQ(files_in(dir / "out" / "reports").size(), 1u);

  EXPECT_NE(kill(child, 0), 0) << "the capture child is gone";
  EXPECT_TRUE(test::wait_until_no_process_mentions(tmp_root.path().string()).empty())
      << "no browser process is left";
}

TEST_F(RunControlTest, LettersInMaxPagesEndTheRunInItsSetup) {
  app->interp().set_var("url_var", server.url("/"));
  app->interp().set_var("max_pages_var", "many");
  const std::string before = read_text(dir / ".config.json");
  press(widgets::start_button);

  const auto boxes = list(eval("set ::test_boxes"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Save Config Failed"), std::string::npos);
  EXPECT_NE(boxes[0].find("expected floating-point number but got \"many\""), std::string::npos) << boxes[0];

  ASSERT_TRUE(pump_until([&] { return !app->worker_running.load(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(pump_polls(2)) << "hang guard: the window stopped polling";  // two polls: nothing arrives
  EXPECT_EQ(status(), "Starting run...");
  EXPECT_EQ(read_text(dir / ".config.json"), before) << "the file is unchanged";
  for (const char* folder : {"screenshots", "downloads", "logs", "reports"}) {
    EXPECT_TRUE(fs::is_directory(dir / "out" / folder)) << folder;
  }
  EXPECT_TRUE(files_in(dir / "out" / "logs").empty());
  EXPECT_TRUE(files_in(dir / "out" / "reports").empty());
  EXPECT_TRUE(rows().empty());

  // Stop, then a new run with the field mended: the flag is cleared and the run goes normally.
  press(widgets::stop_button);
  app->interp().set_var("max_pages_var", "3");
  press(widgets::start_button);
  ASSERT_TRUE(pump_until([&] { return run_ended(); })) << status() << "\n" << log();
  EXPECT_TRUE(status().starts_with("Finished. Report: ")) << status();
}

}  // namespace
}  // namespace skimrook
