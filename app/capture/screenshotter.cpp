#include "screenshotter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "base64.h"
#include "browser_process.h"
#include "completeness_watcher.h"
#include "devtools_client.h"
#include "network_recorder.h"
#include "result.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Chromium's switches for every capture, in this order.
const std::vector<std::string> kCaptureSwitches = {
    "--disable-gpu",  "--disable-software-rasterizer", "--disable-background-networking",
    "--disable-sync", "--disable-extensions",          "--disable-default-apps",
    "--no-first-run", "--no-default-browser-check",    "--hide-scrollbars",
};

// Time limits of the steps that have none of their own in the settings. The scroll's and the
// screenshot's depend on the page (see below).
constexpr milliseconds kSetupLimit{30000};
// Each step after the navigation: a page that answers takes milliseconds, even on a busy machine.
// One held by an endless script never answers; its scripts are then stopped.
constexpr milliseconds kStepLimit{10000};
// A trivial script that gets no answer within this shows that a script holds the page.
constexpr milliseconds kProbeLimit{3000};
// How long stopping a held page's scripts may take in all.
constexpr milliseconds kStopLimit{8000};
// Once a held page's scripts are stopped during its navigation, the time it gets to finish loading.
constexpr milliseconds kAfterStopGrace{5000};
constexpr milliseconds kCloseLimit{10000};
// How long the end of a recorded capture waits for bodies still being handed over.
constexpr milliseconds kFinishLimit{10000};
// Chromium's answer when the server sent an error status with an empty body: it still shows a
// page of its own, which is captured like any other.
constexpr std::string_view kEmptyErrorPage = "net::ERR_HTTP_RESPONSE_CODE_FAILURE";
// "networkidle": no request in flight for this long after the load event.
constexpr milliseconds kNetworkQuiet{500};

// The screenshot's limit grows with its size: 10 s plus 1 s for every million device pixels. A
// 1440 x 30,000 px page takes about 3 s on an idle machine, the largest capture (kMaxCapturePixels)
// about 40 s on a heavily loaded one. A document still arriving ("commit") is painted only once
// enough of it has come, which may take as long as the page's own time-out: that is added too.
milliseconds screenshot_limit(double device_pixels, long long timeout_ms) {
  return milliseconds(10000 + static_cast<long long>(device_pixels / 1000.0) + std::max(0LL, timeout_ms));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- small helpers ----

std::string first_line(std::string text) {
  const auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

void write_png(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const bool opened = out.is_open();
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    const std::string reason = std::strerror(errno);
    // A screenshot cut short leaves no file; but when the file could not even be opened, what is
    // in the way (a folder, someone else's file) is not ours to remove.
    std::error_code ec;
    if (opened) fs::remove(path, ec);
    throw std::runtime_error("Cannot write screenshot " + path.string() + ": " + reason);
  }
}

bool is_favicon(const CdpJson& request_event) {
  auto request = request_event.find("request");
  if (request == request_event.end()) return false;
  std::string url = request->value("url", "");
  url = url.substr(0, url.find_first_of("?#"));
  const std::string_view name = "/favicon.ico";
  return url.size() >= name.size() && url.compare(url.size() - name.size(), name.size(), name) == 0;
}

// ---- one page in one browser context ----

// The page's session: event bookkeeping (on the reader thread) and the waits that use it.
class PageSession {
 public:
  PageSession(DevToolsClient& client, std::string session, std::string frame_id)
      : client_(client), session_(std::move(session)), frame_id_(std::move(frame_id)) {}
  ~PageSession() {
    for (int token : tokens_) client_.unsubscribe(token);
  }
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // Listens to the page's events; call before enabling the domains.
  void listen() {
    on("Page.lifecycleEvent", [this](const CdpJson& p) {
      if (p.value("frameId", "") != frame_id_) return;
      const std::string name = p.value("name", "");
      const std::string loader = p.value("loaderId", "");
      std::lock_guard lock(mutex_);
      lifecycle_[loader].insert(name);
      if (loader == loader_id_ && navigation_started_) {
        if (name == "load" && timings_.load_ms < 0) timings_.load_ms = ms_since(navigate_start_);
        if (name == "networkIdle" && timings_.chromium_idle_ms < 0) {
          timings_.chromium_idle_ms = ms_since(navigate_start_);
        }
      }
      if (name == "load") load_seen_at_[loader] = Clock::now();
      changed_.notify_all();
    });
    on("Network.requestWillBeSent", [this](const CdpJson& p) {
      // The browser asks for the favicon on its own after the load; the page does not wait for it.
      if (is_favicon(p)) return;
      std::lock_guard lock(mutex_);
      in_flight_.insert(p.value("requestId", ""));
      last_network_change_ = Clock::now();
      changed_.notify_all();
    });
    auto finished = [this](const CdpJson& p) {
      std::lock_guard lock(mutex_);
      if (in_flight_.erase(p.value("requestId", "")) == 0) return;
      last_network_change_ = Clock::now();
      changed_.notify_all();
    };
    // The main document's answer: an error status with an empty body is shown by the full browser
    // as an error page of its own, but by the headless shell as an empty page.
    on("Network.responseReceived", [this](const CdpJson& p) {
      if (p.value("type", "") != "Document" || p.value("frameId", "") != frame_id_) return;
      const auto response = p.find("response");
      std::lock_guard lock(mutex_);
      document_request_ = p.value("requestId", "");
      document_status_ = response != p.end() ? response->value("status", 0) : 0;
      document_bytes_ = 0;
    });
    on("Network.dataReceived", [this](const CdpJson& p) {
      std::lock_guard lock(mutex_);
      if (p.value("requestId", "") == document_request_) document_bytes_ += p.value("dataLength", 0LL);
    });
    on("Network.loadingFinished", finished);
    on("Network.loadingFailed", finished);
    // An alert, confirm, prompt or beforeunload dialog blocks the page until someone answers it.
    on("Page.javascriptDialogOpening", [this](const CdpJson&) {
      client_.send("Page.handleJavaScriptDialog", {{"accept", false}}, session_);
    });
    on("Inspector.targetCrashed", [this](const CdpJson&) { fail("Page crashed."); });
    on(DevToolsClient::kDisconnectedEvent, [this](const CdpJson&) { fail("Browser closed unexpectedly."); });
  }

  [[nodiscard]] const std::string& session() const { return session_; }
  [[nodiscard]] const std::string& frame_id() const { return frame_id_; }
  [[nodiscard]] DevToolsClient& client() { return client_; }

  CdpJson call(std::string_view method, CdpJson params = CdpJson::object(), milliseconds limit = kStepLimit) {
    return client_.call(method, std::move(params), session_, limit);
  }
  DevToolsClient::PendingPtr send(std::string_view method, CdpJson params = CdpJson::object()) {
    return client_.send(method, std::move(params), session_);
  }

  // Navigates and waits for `wait_until`, all within `timeout`.
  void navigate(const std::string& url, WaitUntil wait_until, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string timeout_text =
        "Navigation to " + url + " timed out after " + std::to_string(timeout.count()) + " ms.";
    {
      std::lock_guard lock(mutex_);
      navigate_start_ = Clock::now();
      navigation_started_ = true;
    }
    CdpJson reply;
    try {
      reply = client_.wait(send("Page.navigate", {{"url", url}}), timeout);
    } catch (const CdpError& e) {
      if (e.kind() != CdpError::Kind::kTimeout) throw;
      stop_loading();
      throw std::runtime_error(timeout_text);
    }
    // Chromium's own error page also finishes loading, so a network failure must be caught here.
    // An error status without a body is no network failure: the page shown is captured, and the
    // browser's error is noted.
    const std::string error_text = reply.value("errorText", "");
    became_download_ = reply.value("isDownload", false);
    if (!error_text.empty() && error_text != kEmptyErrorPage) throw std::runtime_error(error_text + " at " + url);
    browser_error_ = error_text;
    if (wait_until == WaitUntil::commit || !reply.contains("loaderId")) return;  // a same-document navigation

    std::unique_lock lock(mutex_);
    loader_id_ = reply.value("loaderId", "");
    // Events that arrived before the reply told us the loader id.
    if (lifecycle_[loader_id_].count("load") != 0 && timings_.load_ms < 0) {
      timings_.load_ms = ms_since(navigate_start_);
    }
    const std::string wanted = wait_until == WaitUntil::load ? "load" : "DOMContentLoaded";
    auto until_deadline = deadline;
    for (;;) {
      if (broken_.empty() && client_.disconnected()) broken_ = "Browser closed unexpectedly.";
      if (!broken_.empty()) throw std::runtime_error(broken_);
      const auto& seen = lifecycle_[loader_id_];
      std::optional<Clock::time_point> wake;
      if (wait_until != WaitUntil::networkidle) {
        if (seen.count(wanted) != 0) return;
      } else if (seen.count("networkIdle") != 0) {
        return;
      } else if (seen.count("load") != 0 && in_flight_.empty()) {
        const auto quiet_since = std::max(load_seen_at_[loader_id_], last_network_change_);
        if (Clock::now() - quiet_since >= kNetworkQuiet) {
          timings_.own_idle_ms = ms_since(navigate_start_);
          return;
        }
        wake = quiet_since + kNetworkQuiet;
      }
      const auto until = wake ? std::min(*wake, until_deadline) : until_deadline;
      if (Clock::now() >= until_deadline) {
        lock.unlock();
        // A script that never ends keeps the page from loading: stop it and give the page a
        // moment to finish, then capture what it shows.
        if (!scripts_stopped_ && held()) {
          stop_scripts();
          until_deadline = Clock::now() + kAfterStopGrace;
          lock.lock();
          continue;
        }
        stop_loading();
        if (scripts_stopped_) return;
        throw std::runtime_error(timeout_text);
      }
      changed_.wait_until(lock, until);
    }
  }

  // A command of a step after the navigation. When the page does not answer in `limit` because a
  // script holds it, the page's scripts are stopped and the command is sent again. A loop that a
  // timer had already scheduled can come back once after the first stop, so this is tried a few
  // times before the step fails.
  CdpJson call_step(std::string_view method, const CdpJson& params = CdpJson::object(),
                    milliseconds limit = kStepLimit) {
    constexpr int kStopsAtMost = 3;
    for (int stops = 0;; ++stops) {
      try {
        return call(method, params, limit);
      } catch (const CdpError& e) {
        if (e.kind() != CdpError::Kind::kTimeout || stops >= kStopsAtMost || !held()) throw;
      }
      stop_scripts();
    }
  }

  // Runs `expression` in the page, waits for the promise it returns and gives back its value.
  CdpJson evaluate(const std::string& expression, milliseconds limit = kStepLimit) {
    return script_value(call_step("Runtime.evaluate", script_params(expression), limit));
  }

  // Runs the scroll script within `limit`. A page held by a script has that script stopped, and is
  // put back at its top. Once scripts are stopped the scroll is left out: its waits need timers.
  void scroll(const std::string& script, milliseconds limit) {
    if (scripts_stopped_) return;
    try {
      script_value(call("Runtime.evaluate", script_params(script), limit));
      return;
    } catch (const CdpError& e) {
      if (e.kind() != CdpError::Kind::kTimeout || !held()) throw;
    }
    stop_scripts();
    evaluate("window.scrollTo(0, 0)");
  }

  // True once the page has crashed or its browser has gone away.
  [[nodiscard]] bool broken() {
    std::lock_guard lock(mutex_);
    return !broken_.empty();
  }

  // True once the page's scripts have been stopped because one of them held the page.
  [[nodiscard]] bool scripts_stopped() const { return scripts_stopped_; }
  // The browser's error when it showed an error page of its own; empty otherwise.
  [[nodiscard]] const std::string& browser_error() const { return browser_error_; }
  // True when the browser took the page for a file to download rather than something to show.
  [[nodiscard]] bool became_download() const { return became_download_; }

  [[nodiscard]] CaptureTimings timings() {
    std::lock_guard lock(mutex_);
    return timings_;
  }

  // The status of the page's last document when it was an error status (400 and up) that came
  // with an empty body; 0 otherwise.
  [[nodiscard]] int empty_error_status() {
    std::lock_guard lock(mutex_);
    return document_status_ >= 400 && document_bytes_ == 0 ? document_status_ : 0;
  }

 private:
  static CdpJson script_params(const std::string& expression) {
    return {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
  }

  static CdpJson script_value(const CdpJson& reply) {
    if (auto details = reply.find("exceptionDetails"); details != reply.end()) {
      std::string text;
      if (auto ex = details->find("exception"); ex != details->end()) text = ex->value("description", "");
      if (text.empty()) text = details->value("text", "Script failed.");
      throw std::runtime_error(first_line(text));
    }
    const CdpJson& result = reply.contains("result") ? reply["result"] : CdpJson::object();
    return result.contains("value") ? result["value"] : CdpJson();
  }

  // Whether a script holds the page's main thread: a trivial script gets no answer in time.
  bool held() {
    try {
      client_.call("Runtime.evaluate", {{"expression", "0"}}, session_, kProbeLimit);
      return false;
    } catch (const CdpError& e) {
      if (e.kind() == CdpError::Kind::kTimeout) return true;
      throw;
    }
  }

  // Ends the running script and keeps any other from starting: a loop that setInterval,
  // requestAnimationFrame or a timer restarts would otherwise come straight back. The page's main
  // thread handles the switch only between scripts, so it is tried until it gets through.
  void stop_scripts() {
    const auto deadline = Clock::now() + kStopLimit;
    for (;;) {
      send("Runtime.terminateExecution");
      try {
        client_.call("Emulation.setScriptExecutionDisabled", {{"value", true}}, session_, milliseconds(1000));
        scripts_stopped_ = true;
        return;
      } catch (const CdpError& e) {
        if (e.kind() != CdpError::Kind::kTimeout) throw;
      }
      if (Clock::now() >= deadline) {
        throw std::runtime_error("A script holds the page and could not be stopped within " +
                                 std::to_string(kStopLimit.count()) + " ms.");
      }
    }
  }

  void on(std::string_view method, DevToolsClient::Listener listener) {
    tokens_.push_back(client_.subscribe(method, session_, std::move(listener)));
  }
  void fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (broken_.empty()) broken_ = why;
    changed_.notify_all();
  }
  void stop_loading() { send("Page.stopLoading"); }

  DevToolsClient& client_;
  const std::string session_;
  const std::string frame_id_;
  std::vector<int> tokens_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::set<std::string>> lifecycle_;  // loader id -> lifecycle names seen
  std::map<std::string, Clock::time_point> load_seen_at_;
  std::set<std::string> in_flight_;
  Clock::time_point last_network_change_ = Clock::now();
  std::string loader_id_;
  std::string broken_;
  std::string document_request_;
  int document_status_ = 0;
  long long document_bytes_ = 0;
  // The capture thread's own: no listener touches them.
  bool scripts_stopped_ = false;
  bool became_download_ = false;
  std::string browser_error_;
  bool navigation_started_ = false;
  Clock::time_point navigate_start_;
  CaptureTimings timings_;
};

// App-shell pages keep the document at the viewport's height (html and body at 100% with overflow
// hidden) and scroll their content inside one element that fills the screen. When the document
// does not scroll, the element that scrolls vertically and covers at least half of the viewport
// (the largest such) stands in for the page: it is scrolled, measured and grown into view. The
// scroll script leaves it under this key of the window for the measuring script.
const char* const kPageScrollerKey = "Symbol.for('skimrook.page-scroller')";

std::string find_page_scroller_function() {
  return "() => {\n"
         "  const vw = window.innerWidth, vh = window.innerHeight;\n"
         "  let best = null, bestArea = 0;\n"
         "  if (!document.body) return null;\n"
         "  for (const el of document.body.querySelectorAll('*')) {\n"
         "    if (el.scrollHeight <= el.clientHeight + 1) continue;\n"
         "    const overflowY = getComputedStyle(el).overflowY;\n"
         "    if (overflowY !== 'auto' && overflowY !== 'scroll' && overflowY !== 'overlay') continue;\n"
         "    const r = el.getBoundingClientRect();\n"
         "    const area = Math.max(0, Math.min(r.right, vw) - Math.max(r.left, 0)) *\n"
         "                 Math.max(0, Math.min(r.bottom, vh) - Math.max(r.top, 0));\n"
         "    if (area * 2 >= vw * vh && area > bestArea) { best = el; bestArea = area; }\n"
         "  }\n"
         "  return best;\n"
         "}";
}

// Scrolls down one step at a time from the top until one step at or beyond the height measured
// at the start, then back to the top, and lets the page settle 400 ms. A page whose document is
// no taller than the viewport but whose content scrolls inside one element has that element
// scrolled the same way instead; there each position is also held until the next frame is drawn
// (or 100 ms), since the element's scroll listeners only see the positions that last to a frame
// and the scroll back to the top would otherwise hide the bottom from them.
std::string scroll_script(long long step, long long delay) {
  return "(async (step, delay) => {\n"
         "  const maxY = Math.max(document.body?.scrollHeight ?? 0, document.documentElement?.scrollHeight ?? 0);\n"
         "  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));\n"
         "  const inner = maxY > window.innerHeight ? null : (" +
         find_page_scroller_function() +
         ")();\n"
         "  if (inner) window[" +
         kPageScrollerKey +
         "] = inner;\n"
         "  const target = inner || window;\n"
         "  const end = inner ? inner.scrollHeight : maxY;\n"
         "  const frame = () => new Promise((resolve) => { requestAnimationFrame(resolve); setTimeout(resolve, 100); "
         "});\n"
         "  let y = 0;\n"
         "  for (;;) {\n"
         "    y += step;\n"
         "    target.scrollTo(0, y);\n"
         "    if (inner) await frame();\n"
         "    if (y < end) { await sleep(delay); } else { break; }\n"
         "  }\n"
         "  target.scrollTo(0, 0);\n"
         "  await sleep(400);\n"
         "})(" +
         std::to_string(step) + ", " + std::to_string(delay) + ")";
}

// What the scroll script scrolls through: the document's height, or an app-shell page's scrolling
// element's.
const std::string kScrollExtentScript =
    "(() => {\n"
    "  const maxY = Math.max(document.body?.scrollHeight ?? 0, document.documentElement?.scrollHeight ?? 0);\n"
    "  const inner = maxY > window.innerHeight ? null : (" +
    find_page_scroller_function() +
    ")();\n"
    "  return inner ? inner.scrollHeight : maxY;\n"
    "})()";

// The scroll's limit: one delay per step down to `extent`, the 400 ms at the top, and timeout_ms.
milliseconds scroll_limit(double extent, long long step, long long delay, long long timeout_ms) {
  const double steps = std::max(1.0, std::ceil(extent / static_cast<double>(step)));
  const double total = steps * static_cast<double>(delay) + 400.0 + static_cast<double>(std::max(0LL, timeout_ms));
  return milliseconds(static_cast<long long>(std::min(total, 1e12)));
}

// The page's height; for an app-shell page, the height the viewport needs for its scrolling
// element to show all of its content. A document that is only committed ("commit") may have no
// body, or no root element, yet: those count as 0 rather than failing the capture.
const std::string kMeasureScript =
    std::string(
        "(() => {\n"
        "  const page = Math.max(document.body?.scrollHeight ?? 0, document.body?.offsetHeight ?? 0, "
        "document.documentElement?.clientHeight ?? 0, document.documentElement?.scrollHeight ?? 0, "
        "document.documentElement?.offsetHeight ?? 0);\n"
        "  const inner = window[") +
    kPageScrollerKey +
    "];\n"
    "  if (!inner || !inner.isConnected) return page;\n"
    "  return Math.max(page, document.documentElement.clientHeight + inner.scrollHeight - inner.clientHeight);\n"
    "})()";

// Records how long each step took.
class StepClock {
 public:
  explicit StepClock(CaptureTimings* timings) : timings_(timings) {}
  void lap(const char* name) {
    if (timings_ != nullptr) timings_->steps.emplace_back(name, ms_since(last_));
    last_ = Clock::now();
  }

 private:
  CaptureTimings* timings_;
  Clock::time_point last_ = Clock::now();
};

// ---- the capture of an opened page, as a list of steps ----

// What the steps of one capture share: the opened page with the settings it was opened with, what
// the earlier steps found out, and the page's record, which the last step fills in.
struct CaptureState {
  CaptureState(PageSession& session, const BrowserOptions& settings, std::string_view page_url,
               std::string_view output_path, long long width, long long least_height, double device_scale,
               PageResult& record)
      : page(session),
        options(settings),
        url(page_url),
        out(std::string(output_path)),
        viewport_width(width),
        min_height(least_height),
        scale(device_scale),
        result(record) {}

  PageSession& page;
  const BrowserOptions& options;
  const std::string url;
  const fs::path out;
  const long long viewport_width;
  const long long min_height;
  const double scale;
  PageResult& result;

  // The settings' timeout_ms, read by the navigation; the scroll's and the screenshot's limits
  // include it too.
  long long timeout_ms = 0;
  // The height the page is captured at, from the measuring on.
  long long height = 0;
  // The screenshot as it came from the browser, in base64, until it is written.
  std::string png_base64;
  bool png_written = false;
  // Problems that still leave a picture; handed on only once every step has gone through.
  CaptureNotes noted;
  // Whether the page's text is read for its archive, and the text once read.
  bool take_text = false;
  std::optional<std::string> text;
  // The page's requests, watched from before the navigation, and what they and the page's height
  // said at the moment of the screenshot in png_base64.
  CompletenessWatch* watch = nullptr;
  std::optional<PageCompleteness> completeness;
  // How many notes there were before the screenshot: a second shot replaces the first one's.
  std::size_t notes_before_shot = 0;
};

// One named step of a capture. Besides the failures it gives back, a step fails with the text of
// any exception it lets through: that is how the DevTools calls, a setting that cannot be read and
// the file system report theirs.
struct CaptureStep {
  const char* name;  // the name its time goes under in CaptureTimings
  // A failure ends the capture, and its reason becomes the page record's error.
  Result<void> (*run)(CaptureState&);
};

// Loads the page and waits for the settings' wait_until, within their timeout_ms.
Result<void> navigate(CaptureState& s) {
  s.timeout_ms = s.options.timeout_ms.value();
  s.page.navigate(s.url, s.options.wait_until.value(), milliseconds(std::max(0LL, s.timeout_ms)));
  return {};
}

// Gives the loaded page the settings' settle_delay_ms to finish what it does after loading.
Result<void> settle(CaptureState& s) {
  const long long delay = s.options.settle_delay_ms.value();
  if (delay > 0) std::this_thread::sleep_for(milliseconds(delay));
  return {};
}

// Scrolls down the page and back, so that content loaded on scrolling is there for the screenshot.
// The scroll may take as long as its steps' delays plus the navigation's own time-out; a script
// that holds the page longer is stopped. A page whose scripts are already stopped is not scrolled.
Result<void> scroll_for_lazy_content(CaptureState& s) {
  const long long step = std::max(1LL, s.options.scroll_step_px.value());
  const long long delay = std::max(0LL, s.options.scroll_delay_ms.value());
  if (!s.page.scripts_stopped()) {
    const CdpJson extent = s.page.evaluate(kScrollExtentScript);
    const double extent_px = extent.is_number() ? extent.get<double>() : 0.0;
    s.page.scroll(scroll_script(step, delay),
                  scroll_limit(std::isfinite(extent_px) ? extent_px : 0.0, step, delay, s.timeout_ms));
  }
  return {};
}

// The height to capture the page at: its measured height, kept between the settings' min_height
// and max_height.
Result<void> measure(CaptureState& s) {
  const CdpJson measured = s.page.evaluate(kMeasureScript);
  if (!measured.is_number()) return Failure{"The page height could not be measured."};
  const long long max_height = s.options.max_height.value();
  const double raw = std::trunc(measured.get<double>());
  const long long whole = std::isfinite(raw) ? static_cast<long long>(std::clamp(raw, -9e18, 9e18)) : max_height;
  s.height = std::max(s.min_height, std::min(whole, max_height));
  return {};
}

// Reads the page's rendered text for its archive, after the scroll has brought in what loads on
// scrolling. A page whose text cannot be read is still captured; its archive has no text.
Result<void> read_text(CaptureState& s) {
  if (!s.take_text) return {};
  try {
    const CdpJson text = s.page.evaluate("document.body ? document.body.innerText : ''");
    if (text.is_string()) s.text = text.get<std::string>();
  } catch (const std::exception&) {
    s.text.reset();
  }
  return {};
}

// Grows the viewport to the height to capture.
Result<void> size_the_viewport(CaptureState& s) {
  s.page.call_step(
      "Emulation.setDeviceMetricsOverride",
      {{"width", s.viewport_width}, {"height", s.height}, {"deviceScaleFactor", s.scale}, {"mobile", false}});
  return {};
}

// The page's laid-out size in CSS px. A document with nothing laid out yet (only committed) has
// no content size: the viewport stands in for it.
std::pair<double, double> content_size(CaptureState& s) {
  const CdpJson metrics = s.page.call_step("Page.getLayoutMetrics");
  const CdpJson& content = metrics.contains("cssContentSize") ? metrics["cssContentSize"] : metrics["contentSize"];
  double content_width = std::ceil(content.value("width", static_cast<double>(s.viewport_width)));
  double content_height = std::ceil(content.value("height", static_cast<double>(s.height)));
  if (!(content_width >= 1)) content_width = static_cast<double>(s.viewport_width);
  if (!(content_height >= 1)) content_height = static_cast<double>(s.height);
  return {content_width, content_height};
}

long long whole_px(double px) { return std::isfinite(px) ? std::llround(std::clamp(px, -9e15, 9e15)) : 0; }

// Makes the output file's folder, then shoots the whole scrollable page, beyond the viewport, with
// a clip of the content's size: this stays complete on very tall pages, where growing the viewport
// instead leaves them blank. The page's requests as the shot begins and its height before and
// after it make the shot's verdict on the page's completeness.
Result<void> screenshot(CaptureState& s) {
  if (s.out.has_parent_path()) fs::create_directories(s.out.parent_path());
  s.notes_before_shot = s.noted.size();

  const auto [content_width, content_height] = content_size(s);
  // At most kMaxCapturePixels device pixels: a larger page is cut to its top part. A page so
  // wide that not even one viewport height of it fits is cut in width as well.
  const double area_scale = s.scale > 0 ? s.scale * s.scale : 1.0;
  const double cap = static_cast<double>(kMaxCapturePixels) / area_scale;
  const double width =
      std::max(1.0, std::min(content_width, std::floor(cap / static_cast<double>(std::max(1LL, s.height)))));
  const double full_height = std::max(1.0, std::min(content_height, std::floor(cap / width)));
  if (width < content_width || full_height < content_height) {
    s.noted.push_back("Screenshot of " + s.url + " cut to its top " + std::to_string(std::llround(width)) + " x " +
                      std::to_string(std::llround(full_height)) + " px: the page measures " +
                      std::to_string(std::llround(content_width)) + " x " +
                      std::to_string(std::llround(content_height)) + " px, more than the " +
                      std::to_string(kMaxCapturePixels) + " device pixels a capture may hold.");
  }
  // The page's requests at the moment of the shot: what is still loading now may not be in it.
  PageCompleteness parts = s.watch != nullptr ? s.watch->now() : PageCompleteness{};
  const CdpJson shot =
      s.page.call_step("Page.captureScreenshot",
                       {{"format", "png"},
                        // The browser's thorough PNG encoding: the same pixels in a file a
                        // quarter to three quarters the size of the fast encoding's, for about
                        // half a second more on a page 20,000 px tall (bench_png measures both).
                        {"optimizeForSpeed", false},
                        {"captureBeyondViewport", true},
                        {"fromSurface", true},
                        {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", full_height}, {"scale", 1}}}},
                       screenshot_limit(width * full_height * area_scale, s.timeout_ms));
  s.png_base64 = shot.value("data", "");
  if (s.watch != nullptr) {
    // The page's height once the shot is taken: a page whose height changed meanwhile was still
    // changing as it was shot.
    parts.height_before = whole_px(content_height);
    parts.height_after = whole_px(content_size(s).second);
    s.completeness = std::move(parts);
  }
  return {};
}

// A page still loading some of its parts, or still changing its height, as it was shot is given
// once more up to the settle delay (less when its parts have all come by then) and shot again:
// measured, sized and shot as the first time. The second shot is kept unless more of the page's
// parts were pending or failed at it than at the first; a second shot that fails leaves the first.
Result<void> shoot_again(CaptureState& s) {
  if (!s.completeness || !s.completeness->worth_another_shot()) return {};
  const milliseconds delay(std::max(0LL, s.options.settle_delay_ms.value()));
  const auto until = Clock::now() + delay;
  if (!s.completeness->pending.empty()) s.watch->wait_for_parts(delay);
  if (s.completeness->grew()) std::this_thread::sleep_until(until);

  const PageCompleteness first = *s.completeness;
  const std::string first_png = s.png_base64;
  const long long first_height = s.height;
  const CaptureNotes first_notes = s.noted;
  s.noted.resize(s.notes_before_shot);
  Result<void> shot;
  try {
    shot = measure(s);
    if (shot.ok()) shot = size_the_viewport(s);
    if (shot.ok()) shot = screenshot(s);
  } catch (const std::exception& e) {
    shot = Failure{e.what()};
  }
  const auto missing = [](const PageCompleteness& page) { return page.pending.size() + page.failed.size(); };
  const bool keep_first = !shot.ok() || missing(*s.completeness) > missing(first);
  if (keep_first) {
    s.png_base64 = first_png;
    s.height = first_height;
    s.noted = first_notes;
    s.completeness = first;
  }
  s.completeness->shots_taken = 2;
  s.completeness->shot_kept = keep_first ? 1 : 2;
  s.completeness->first_shot_reasons = incompleteness_reasons(first);
  return {};
}

// Writes the PNG to the output file.
Result<void> write_file(CaptureState& s) {
  write_png(s.out, base64_decode(s.png_base64));
  s.png_written = true;
  return {};
}

// Fills in the record of a captured page: where the page ended up, its title and height.
Result<void> read_url_and_title(CaptureState& s) {
  const CdpJson title = s.page.evaluate("document.title");
  const CdpJson frame = s.page.call_step("Page.getFrameTree")["frameTree"]["frame"];
  // On the browser's own error page the frame's URL is the error page's; the page's is kept aside.
  const std::string unreachable = frame.value("unreachableUrl", "");
  s.result.url_final = !unreachable.empty() ? unreachable : frame.value("url", "") + frame.value("urlFragment", "");
  s.result.title = title.is_string() ? title.get<std::string>() : "";
  s.result.page_height = s.height;
  s.result.status = PageStatus::success;
  return {};
}

// The capture of an opened page, in order.
constexpr std::array CAPTURE_STEPS = {
    CaptureStep{"navigate", navigate},
    CaptureStep{"settle", settle},
    CaptureStep{"scroll", scroll_for_lazy_content},
    CaptureStep{"measure", measure},
    CaptureStep{"text", read_text},
    CaptureStep{"resize", size_the_viewport},
    CaptureStep{"screenshot", screenshot},
    CaptureStep{"second shot", shoot_again},
    CaptureStep{"write", write_file},
    CaptureStep{"url and title", read_url_and_title},
};

// Runs the steps in order until one fails, recording the time of each that goes through. Gives
// back the failure that ended the list, or done when every step went through.
Result<void> run_steps(std::span<const CaptureStep> steps, CaptureState& state, StepClock& clock) {
  for (const CaptureStep& step : steps) {
    Result<void> done;
    try {
      done = step.run(state);
    } catch (const std::exception& e) {
      done = Failure{e.what()};
    }
    if (!done.ok()) return done;
    clock.lap(step.name);
  }
  return {};
}

}  // namespace

// What an opened page keeps until its capture: the browser, the page's context and session, and
// the settings it was opened with (the capture reads the rest of them, and a page whose browser
// has gone away is opened again with them).
struct OpenedPageState {
  std::optional<std::string> proxy_server;
  BrowserOptions options;
  long long viewport_width = 1440;
  long long min_height = 900;
  double scale = 1.0;
  std::unique_ptr<BrowserProcess> browser;
  std::string context_id;
  // Declared after the browser, so that the session's listeners go before the browser's client.
  std::unique_ptr<PageSession> page;
  double startup_ms = 0;
  // False for a page opened again in the full browser because the headless shell could not show it.
  bool shell_allowed = true;
};

OpenedPage::OpenedPage(std::unique_ptr<OpenedPageState> state) : state_(std::move(state)) {}
OpenedPage::OpenedPage(OpenedPage&&) noexcept = default;
OpenedPage& OpenedPage::operator=(OpenedPage&&) noexcept = default;
OpenedPage::~OpenedPage() = default;

double OpenedPage::startup_ms() const { return state_ ? state_->startup_ms : 0; }

bool OpenedPage::usable() const {
  // The process is asked too: the client learns of a dead browser only when its reader thread
  // has read the end of the pipe, which on a loaded machine can come after the page's turn.
  return state_ && state_->browser && state_->page && !state_->browser->client().disconnected() &&
         state_->browser->running() && !state_->page->broken();
}

namespace {

// Closes an opened page: the context first, then the browser. A browser that has already gone
// away has nothing left to close. Fails, with the browser's reason, when the context could not be
// closed; the browser is ended all the same (its whole process group is killed), so nothing of
// the page is left.
Result<void> close_opened_page(OpenedPageState& state) {
  Result<void> closed;
  try {
    state.browser->client().call("Target.disposeBrowserContext", {{"browserContextId", state.context_id}}, {},
                                 kCloseLimit);
  } catch (const CdpError& e) {
    if (e.kind() != CdpError::Kind::kDisconnected) closed = Failure{e.what()};
  }
  state.page.reset();
  state.browser->close();
  return closed;
}

}  // namespace

PageResult capture_fullpage(std::string_view url, std::string_view output_path,
                            const std::optional<std::string>& proxy_server, const BrowserOptions& options) {
  return capture_fullpage(url, output_path, proxy_server, options, nullptr);
}

PageResult capture_fullpage(std::string_view url, std::string_view output_path,
                            const std::optional<std::string>& proxy_server, const BrowserOptions& options,
                            CaptureTimings* timings, CaptureNotes* notes, PageArchive* archive,
                            std::optional<PageCompleteness>* completeness) {
  return capture_opened_page(open_capture_page(proxy_server, options, timings), url, output_path, timings, notes,
                             archive, completeness);
}

OpenedPage open_capture_page(const std::optional<std::string>& proxy_server, const BrowserOptions& options,
                             CaptureTimings* timings) {
  return OpenedPage::open(proxy_server, options, timings, true);
}

OpenedPage OpenedPage::open(const std::optional<std::string>& proxy_server, const BrowserOptions& options,
                            CaptureTimings* timings, bool shell_allowed) {
  const auto started = Clock::now();
  StepClock steps(timings);
  auto state = std::make_unique<OpenedPageState>();
  state->proxy_server = proxy_server;
  state->options = options;
  state->shell_allowed = shell_allowed;

  // Launch and context settings: a bad one fails the capture as a whole.
  BrowserLaunchOptions launch;
  launch.headless = options.headless;
  launch.shell_allowed = shell_allowed;
  launch.switches = kCaptureSwitches;
  launch.proxy_server = proxy_server;
  state->viewport_width = options.viewport_width.value();
  state->min_height = options.min_height.value();
  const std::optional<std::string> user_agent = options.user_agent.value();
  const bool ignore_https_errors = options.ignore_https_errors;
  state->scale = options.device_scale_factor.value();

  state->browser = BrowserProcess::launch(launch);
  DevToolsClient& client = state->browser->client();
  steps.lap("launch");

  // A context of its own for the page, then the page itself.
  try {
    state->context_id = client.call("Target.createBrowserContext", {{"disposeOnDetach", true}}, {}, kSetupLimit)
                            .value("browserContextId", "");
    steps.lap("first reply (context)");
    const std::string target_id =
        client
            .call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", state->context_id}}, {},
                  kSetupLimit)
            .value("targetId", "");
    const std::string session_id =
        client.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, {}, kSetupLimit)
            .value("sessionId", "");
    steps.lap("target");
    // A page target's main frame has the target's id.
    state->page = std::make_unique<PageSession>(client, session_id, target_id);
    PageSession& page = *state->page;
    page.listen();
    // Sent together and collected afterwards: the page handles them in order, so one round trip
    // serves them all.
    std::vector<DevToolsClient::PendingPtr> setup;
    setup.push_back(page.send("Page.enable"));
    // The full browser's generic font families, before the device metrics: given after a scale
    // above 1, they leave some of the shell's text (Liberation Sans at 13.33 px, as in form
    // controls) with glyphs a fraction of a pixel from where the full browser puts them.
    if (is_headless_shell(state->browser->binary())) {
      setup.push_back(page.send("Page.setFontFamilies", full_browser_font_families()));
    }
    setup.push_back(page.send("Page.setLifecycleEventsEnabled", {{"enabled", true}}));
    setup.push_back(page.send("Network.enable"));
    setup.push_back(page.send("Emulation.setDeviceMetricsOverride", {{"width", state->viewport_width},
                                                                     {"height", state->min_height},
                                                                     {"deviceScaleFactor", state->scale},
                                                                     {"mobile", false}}));
    if (user_agent) setup.push_back(page.send("Emulation.setUserAgentOverride", {{"userAgent", *user_agent}}));
    setup.push_back(page.send("Security.setIgnoreCertificateErrors", {{"ignore", ignore_https_errors}}));
    for (const auto& pending : setup) client.wait(pending, kSetupLimit);
    steps.lap("page setup");
  } catch (const std::exception& e) {
    state->page.reset();
    state->browser->close();
    throw std::runtime_error(std::string("Cannot open a browser page: ") + e.what());
  }
  state->startup_ms = ms_since(started);
  return OpenedPage(std::move(state));
}

PageResult capture_opened_page(OpenedPage opened, std::string_view url, std::string_view output_path,
                               CaptureTimings* timings, CaptureNotes* notes, PageArchive* archive,
                               std::optional<PageCompleteness>* completeness) {
  const auto turn = Clock::now();
  // The start-up done before the URL came counts as part of the capture; the wait for the URL does
  // not. A page whose browser went away meanwhile is opened again, and that start-up is counted
  // from here.
  double before_turn = opened.startup_ms();
  if (!opened.usable()) {
    if (!opened.state_) throw std::runtime_error("Cannot open a browser page: the page was already used.");
    std::optional<std::string> proxy = opened.state_->proxy_server;
    BrowserOptions options = opened.state_->options;
    const bool shell_allowed = opened.state_->shell_allowed;
    opened.state_.reset();  // closes the browser that went away
    opened = OpenedPage::open(proxy, options, timings, shell_allowed);
    before_turn = 0;
  }
  OpenedPageState& state = *opened.state_;
  PageSession& page = *state.page;
  StepClock steps(timings);
  PageResult result = make_page_result(url, output_path);

  // What the browser receives is recorded from before the navigation.
  std::optional<NetworkRecorder> recorder;
  std::string capture_start;
  if (archive != nullptr) {
    capture_start = archive->mark_capture_start();
    try {
      recorder.emplace(page.client(), page.session(), page.frame_id(), *archive);
      recorder->start(kSetupLimit);
    } catch (const std::exception& e) {
      recorder.reset();
      (void)close_opened_page(state);
      throw std::runtime_error(std::string("Cannot record the page: ") + e.what());
    }
  }

  // The page's requests are watched from before the navigation too. The recorder has the page
  // attach its frames and workers already; without it, the watch has them attached itself.
  std::optional<CompletenessWatch> watch;
  try {
    watch.emplace(page.client(), page.session(), page.frame_id(), !recorder.has_value());
    watch->start(kSetupLimit);
  } catch (const std::exception& e) {
    watch.reset();
    recorder.reset();
    (void)close_opened_page(state);
    throw std::runtime_error(std::string("Cannot watch the page's requests: ") + e.what());
  }

  CaptureState capture(page, state.options, url, output_path, state.viewport_width, state.min_height, state.scale,
                       result);
  capture.take_text = archive != nullptr;
  capture.watch = &*watch;
  const Result<void> captured = run_steps(CAPTURE_STEPS, capture, steps);
  if (!captured.ok() && page.became_download() && state.shell_allowed && is_headless_shell(state.browser->binary())) {
    // The headless shell has no viewer of its own for PDF and the other documents that the full
    // browser shows: it takes them for downloads, which are refused. Such a page is captured again
    // in a fresh full browser, as it was before the shell was used; its time counts both tries.
    // The first try's exchanges stay in the archive.
    const double spent = before_turn + ms_since(turn);
    const std::optional<std::string> proxy = state.proxy_server;
    const BrowserOptions options = state.options;
    watch.reset();
    std::string record_error;
    if (recorder) {
      try {
        recorder->finish(kFinishLimit);
      } catch (const std::exception& e) {
        record_error = e.what();
      }
      recorder.reset();
    }
    (void)close_opened_page(state);
    opened.state_.reset();
    if (!record_error.empty()) throw std::runtime_error(record_error);
    PageResult again = capture_opened_page(OpenedPage::open(proxy, options, timings, false), url, output_path, timings,
                                           notes, archive, completeness);
    if (again.elapsed_ms) again.elapsed_ms = *again.elapsed_ms + std::llround(spent);
    return again;
  }
  if (!captured.ok()) {
    result.error = captured.error();
    capture.completeness.reset();  // only a captured page has a verdict
  } else {
    // What the browser did to a page that was captured all the same.
    if (!page.browser_error().empty()) {
      capture.noted.push_back("Page " + capture.url + " answered the browser with " + page.browser_error() +
                              "; the screenshot shows the browser's own error page.");
    } else if (const int status = page.empty_error_status(); status != 0) {
      capture.noted.push_back("Page " + capture.url + " answered with HTTP " + std::to_string(status) +
                              " and an empty body; the screenshot shows an empty page.");
    }
    if (page.scripts_stopped()) {
      capture.noted.push_back("Scripts of " + capture.url +
                              " were stopped because they held the page; the screenshot shows what was painted.");
    }
    if (capture.completeness && !capture.completeness->complete()) {
      capture.noted.push_back(incomplete_note(capture.url, *capture.completeness));
    }
    if (completeness != nullptr) *completeness = capture.completeness;
    if (notes != nullptr) notes->insert(notes->end(), capture.noted.begin(), capture.noted.end());
  }

  result.elapsed_ms = static_cast<long long>(before_turn + ms_since(turn));
  if (timings != nullptr) {
    const CaptureTimings seen = page.timings();
    timings->own_idle_ms = seen.own_idle_ms;
    timings->chromium_idle_ms = seen.chromium_idle_ms;
    timings->load_ms = seen.load_ms;
  }

  // The page's records close with its screenshot, text and provenance, while the browser can
  // still be asked about its certificates and version.
  std::string record_error;
  if (recorder) {
    try {
      recorder->finish(kFinishLimit);
      PageClosing closing;
      closing.url_requested = std::string(url);
      closing.page = result;
      closing.main_document = recorder->main_document(kStepLimit);
      closing.capture_start = capture_start;
      closing.capture_end = warc_now();
      closing.browser = browser_facts(page.client(), kStepLimit);
      closing.completeness = capture.completeness;
      closing.text = capture.text;
      if (capture.png_written) closing.screenshot_file = capture.out;
      write_closing_records(*archive, closing);
    } catch (const std::exception& e) {
      record_error = e.what();
    }
    recorder.reset();
    steps.lap("archive");
  }
  watch.reset();

  const Result<void> closed = close_opened_page(state);
  steps.lap("close");
  if (!record_error.empty()) throw std::runtime_error(record_error);
  // A context that does not close in time (a busy browser still pulling an endless download)
  // leaves nothing behind once its browser is killed, and the page's result and records are
  // whole: it is a note, not a failure of the capture, which would end the run and lose the pages
  // after it.
  if (!closed.ok() && notes != nullptr) {
    notes->push_back("The browser context of " + std::string(url) + " could not be closed (" + closed.error() +
                     "); its browser was ended instead.");
  }
  return result;
}

}  // namespace skimrook
