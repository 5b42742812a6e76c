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
#include "window_fixture.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::LocalServer;
using test::read_text;
using test::TempDir;

test::PrivateTmpRoot tmp_root;

// Hang guard for a whole run in the window (not a timing check).
constexpr std::chrono::minutes kRunGuard(2);

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::require_display();

    server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Home</title></head><body><p>home</p></body></html>", "text/html");
    });
    // A page whose image never finishes loading: its capture waits until the time-out.
    server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Slow</title></head><body><img src=\"/hang.png\"></body></html>", "text/html");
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

    w = std::make_unique<test::WindowFixture>(dir);
    w->set("proxy_enabled_var", "0");
    w->set("output_dir_var", (dir / "out").string());
    w->set("timeout_var", "20000");
  }

  void TearDown() override {
    closing.store(true);
    w.reset();  // stops and joins a run that is still going
    server.stop();
  }

  SkimrookApp& app() { return w->app(); }
  std::string status() { return w->var("status_var"); }
  bool run_ended() { return !app().session.running() && (status() == "Stopped." || status().starts_with("Finished")); }

  // The files of `folder`; with `extension`, only those whose name ends with it.
  std::vector<fs::path> files_in(const fs::path& folder, const std::string& extension = "") {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == extension || extension.empty()) out.push_back(it->path());
    }
    return out;
  }

  TempDir dir;
  LocalServer server;
  std::atomic<bool> closing{false};
  std::atomic<bool> hang_requested{false};  // the slow page's browser asked for its image
  std::unique_ptr<test::WindowFixture> w;
};

TEST_F(RunControlTest, OnePageRunFillsTableLogAndReports) {
  w->set("url_var", server.url("/"));
  w->press(widgets::kStartButton);
  EXPECT_EQ(status(), "Starting run...");
  ASSERT_TRUE(w->pump_until([&] { return run_ended(); }, kRunGuard)) << "status: " << status() << "\n" << w->log();
  // The final events come in the same drain as the worker's end; let one more poll show them.
  ASSERT_TRUE(w->pump_until([&] { return w->var("progress_var") == "100.0"; }, std::chrono::seconds(5)));

  const auto table = w->rows();
  ASSERT_EQ(table.size(), 1u) << w->log();
  EXPECT_EQ(table[0][0], "success");
  EXPECT_EQ(table[0][1], "Home");
  EXPECT_EQ(table[0][2], server.url("/"));
  EXPECT_TRUE(status().starts_with("Finished. Report: run_")) << status();

  const std::string text = w->log();
  EXPECT_NE(text.find("Configuration saved to .config.json\n"), std::string::npos);
  EXPECT_LT(text.find("Configuration saved to .config.json"), text.find("Preparing crawl queue..."));
  EXPECT_NE(text.find("SUCCESS: " + server.url("/")), std::string::npos) << text;
  EXPECT_NE(text.find("HTML report saved: "), std::string::npos);

  const auto shots = files_in(dir / "out" / "screenshots");
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_TRUE(shots[0].filename().string().starts_with("001_"));
  // The run's JSON log, beside its hash list.
  ASSERT_EQ(files_in(dir / "out" / "logs", ".json").size(), 1u);
  ASSERT_EQ(files_in(dir / "out" / "logs", ".sha256").size(), 1u);
  ASSERT_EQ(files_in(dir / "out" / "reports").size(), 1u);
  const Json record = parse_json(read_text(files_in(dir / "out" / "logs", ".json")[0]));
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
    const auto reply = cdp.call("Runtime.evaluate",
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
  w->set("url_var", server.url("/slow"));
  w->press(widgets::kStartButton);
  // The child is published before it is started: wait for its process id.
  pid_t child = -1;
  ASSERT_TRUE(w->pump_until(
      [&] {
        const auto active = app().session.active_capture().get();
        child = active ? active->pid() : -1;
        return child > 0;
      },
      kRunGuard))
      << w->log();
  // The page's browser asks for the image that never comes: the capture is inside its navigation.
  ASSERT_TRUE(w->pump_until([&] { return hang_requested.load(); }, kRunGuard))
      << "hang guard: the image was never asked for";

  // A second press while the run goes on only shows the box.
  w->press(widgets::kStartButton);
  const auto boxes = w->list(w->eval("set ::test_boxes"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Already Running"), std::string::npos);
  EXPECT_NE(boxes[0].find("A run is already in progress."), std::string::npos);

  w->press(widgets::kStopButton);
  EXPECT_EQ(status(), "Stop requested...");
  ASSERT_TRUE(w->pump_until([&] { return run_ended(); }, std::chrono::seconds(30))) << status() << "\n" << w->log();
  ASSERT_TRUE(w->pump_until([&] { return w->var("progress_var") == "100.0"; }, std::chrono::seconds(5)));
  EXPECT_EQ(status(), "Stopped.");

  const auto table = w->rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0][0], "stopped");
  EXPECT_NE(w->log().find("Stop requested by user."), std::string::npos);

  const auto logs = files_in(dir / "out" / "logs", ".json");
  ASSERT_EQ(logs.size(), 1u);
  const Json record = parse_json(read_text(logs[0]));
  ASSERT_FALSE(record["errors"].empty());
  EXPECT_EQ(record["errors"].back(), "Run stopped by user.");
  EXPECT_EQ(record["pages"][0]["status"], "stopped");
  EXPECT_EQ(files_in(dir / "out" / "reports").size(), 1u);

  EXPECT_NE(kill(child, 0), 0) << "the capture child is gone";
  EXPECT_TRUE(test::wait_until_no_process_mentions(tmp_root.path().string()).empty()) << "no browser process is left";
}

TEST_F(RunControlTest, LettersInMaxPagesEndTheRunInItsSetup) {
  w->set("url_var", server.url("/"));
  w->set("max_pages_var", "many");
  const std::string before = read_text(dir / ".config.json");
  w->press(widgets::kStartButton);

  const auto boxes = w->list(w->eval("set ::test_boxes"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Save Config Failed"), std::string::npos);
  EXPECT_NE(boxes[0].find("expected floating-point number but got \"many\""), std::string::npos) << boxes[0];

  ASSERT_TRUE(w->pump_until([&] { return !app().session.running(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(w->pump_polls(2)) << "hang guard: the window stopped polling";  // two polls: nothing arrives
  EXPECT_EQ(status(), "Starting run...");
  EXPECT_EQ(read_text(dir / ".config.json"), before) << "the file is unchanged";
  for (const char* folder : {"screenshots", "downloads", "logs", "reports"}) {
    EXPECT_TRUE(fs::is_directory(dir / "out" / folder)) << folder;
  }
  EXPECT_TRUE(files_in(dir / "out" / "logs").empty());
  EXPECT_TRUE(files_in(dir / "out" / "reports").empty());
  EXPECT_TRUE(w->rows().empty());

  // Stop, then a new run with the field mended: the flag is cleared and the run goes normally.
  w->press(widgets::kStopButton);
  w->set("max_pages_var", "3");
  w->press(widgets::kStartButton);
  ASSERT_TRUE(w->pump_until([&] { return run_ended(); }, kRunGuard)) << status() << "\n" << w->log();
  EXPECT_TRUE(status().starts_with("Finished. Report: ")) << status();
}

}  // namespace
}  // namespace skimrook
