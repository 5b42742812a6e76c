#pragma once
// Pieces shared by the tests that run whole runs without the window: a configuration without the
// browser's pauses, a latch for fixture handlers, the request a user would make (Tor off), the
// test that tells a capture's browser request apart, and a run session as the window holds one.
// (Polling with a bound, wait_until, is in test_fixtures.h.)

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser_process.h"
#include "capture_process.h"
#include "config_manager.h"
#include "http_client.h"
#include "json_style.h"
#include "live_settings.h"
#include "run_request.h"
#include "run_session.h"
#include "run_state.h"
#include "test_fixtures.h"

namespace skimrook::test {

// The defaults with the browser's settle and scroll pauses cut to nothing.
inline Config test_config() {
  Config cfg = default_config();
  cfg["browser"]["settle_delay_ms"] = 0;
  cfg["browser"]["scroll_delay_ms"] = 0;
  return cfg;
}

// A latch that fixture handlers wait on until the test lets them go (or a guard time passes), so
// that the server can always stop.
class Gate {
 public:
  void wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The request of a run of `url` into "out" with the window's defaults, except a small viewport and
// a shorter time-out.
inline RunRequest test_request(const std::string& url) {
  RunRequest request;
  request.start_url = url;
  request.output_dir = "out";
  request.viewport_width = 800;
  request.min_height = 600;
  request.max_height = 3000;
  request.timeout_ms = 15000;
  return request;
}

// A request of a capture's browser. The crawl and the download step send the browser's user agent
// too, but they accept any type ("*/*"), which a browser's navigation never does.
inline bool from_browser(const httplib::Request& req) {
  return req.get_header_value("User-Agent").find("Mozilla") != std::string::npos &&
         req.get_header_value("Accept") != "*/*";
}

// The paths a run announced in its "JSON log saved: " and "HTML report saved: " events (empty
// when it announced none).
struct SavedPaths {
  std::string log;
  std::string report;
};
inline SavedPaths saved_paths(const std::vector<Json>& events) {
  SavedPaths saved;
  for (const Json& ev : events) {
    if (ev.value("type", "") != "log") continue;
    const std::string msg = ev.value("message", "");
    if (msg.starts_with("JSON log saved: ")) saved.log = msg.substr(16);
    if (msg.starts_with("HTML report saved: ")) saved.report = msg.substr(19);
  }
  return saved;
}

// Events in their JSON form, the form their texts are compared in.
inline std::vector<Json> json_of(const std::vector<Event>& events) {
  std::vector<Json> out;
  for (const Event& ev : events) out.push_back(to_json(ev));
  return out;
}

// The JSON forms of the three plain events, as tests expect them.
inline Json log_ev(const std::string& message) { return Json{{"type", "log"}, {"message", message}}; }
inline Json status_ev(const std::string& message) { return Json{{"type", "status"}, {"message", message}}; }
inline Json progress_ev(double value) { return Json{{"type", "progress"}, {"value", value}}; }
// The line that names the run's browser (a headless run's, found as the capture finds it).
inline Json browser_ev() {
  const std::filesystem::path browser = find_chromium();
  return log_ev("Browser: " + browser.string() + " " + browser_version(browser));
}

// A run session as the window holds one, for a test: a working folder, the request
// (test_request) and the live settings (the window's defaults, Tor off), and the session's
// configuration, stop flag and the slots through which Stop reaches the client and the capture
// child. A test changes the request and the live settings before it starts the run.
struct RunHarness {
  TempDir wd;
  RunRequest request;
  RunSession session;
  GuardedConfig& cfg = session.config();
  LiveSettings& live = session.live();
  StopFlag& stop = session.stop_flag();
  SharedSlot<HttpClient>& active_client = session.active_client();
  SharedSlot<CaptureChild>& active_child = session.active_capture();

  // A run of `url`; a relative Output Base Dir is resolved against `working_dir`, by default the
  // harness's own folder.
  explicit RunHarness(const std::string& url, const std::optional<std::filesystem::path>& working_dir = std::nullopt)
      : request(test_request(url)),
        session(test_config(), std::filesystem::path(SKIMROOK_BINARY_DIR "/skimrook"),
                working_dir.value_or(wd.path())) {
    live.set_tor_enabled(false);
  }

  // Runs the request to its end on the calling thread and returns the run's end event (which the
  // drains below leave out).
  RunEndedEvent run() { return session.run(request); }

  // The output base folder the request names ("out" under the working folder).
  [[nodiscard]] std::filesystem::path base() const { return std::filesystem::canonical(wd.path()) / "out"; }

  // Every event queued so far but the runs' end events, which run() returns.
  std::vector<Event> drain_events() {
    std::vector<Event> out;
    while (auto ev = session.try_next()) {
      if (!std::holds_alternative<RunEndedEvent>(*ev)) out.push_back(std::move(*ev));
    }
    return out;
  }
  // The same in their JSON form.
  std::vector<Json> drain() { return json_of(drain_events()); }

  // What Stop in the window does: raise the flag, close the client, end the capture child.
  void stop_like_window() { session.stop(); }
};

}  // namespace skimrook::test
