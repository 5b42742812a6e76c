// Where the time of one page capture goes: a short local page and a 30,000 px page, five captures
// each (or as many as the first argument says), in this process (step by step) and through the
// capture child (whole wall time). A second argument "short" or "tall" runs that page alone.
//
// "Overhead" is elapsed_ms minus the fixed waits of the scroll script (one scroll_delay_ms per step
// but the last, plus 400 ms at the top): browser start, the page, navigation to network idle,
// measuring and the screenshot. Each median is also shown with the 500 ms network quiet window
// taken off, the time that is not spent waiting for the network to stay quiet.
// Failed captures are counted and left out of every median.
// Both ways are also measured with the page opened ahead of its turn, as a run with
// browser.launch_ahead does while it captures the page before: what remains of the overhead.
// Each case runs with the full browser, then with the headless shell (a third argument "full" or
// "shell" runs that one alone), and ends with the two side by side: the in-process overhead, the
// capture child's wall time and the whole machine's CPU-seconds per in-process capture.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "browser_process.h"
#include "capture_process.h"
#include "screenshotter.h"

namespace fs = std::filesystem;
using namespace skimrook;

namespace {

// How long the network must stay quiet before a page counts as loaded.
constexpr double kQuietWindowMs = 500;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::pair<unsigned, unsigned> png_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char h[24] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  auto be = [&](int o) {
    return (unsigned(h[o]) << 24) | (unsigned(h[o + 1]) << 16) | (unsigned(h[o + 2]) << 8) | h[o + 3];
  };
  return {be(16), be(20)};
}

// Fixed waits of the scroll script for a page of `height` px.
double scroll_waits(long long height, long long step, long long delay) {
  long long steps = 0;
  for (long long y = step;; y += step) {
    ++steps;
    if (y >= height) break;
  }
  return static_cast<double>((steps - 1) * delay + 400);
}

// What a case gives for the comparison of the browsers.
struct CaseSummary {
  double overhead_ms = 0;    // in process, median
  double child_wall_ms = 0;  // through the capture child, median
  double cpu_s = 0;          // the machine's CPU-seconds per in-process capture
};

CaseSummary run_case(const char* name, const std::string& url, long long page_height, const fs::path& dir,
                     const fs::path& executable, int captures) {
  CaseSummary summary;
  BrowserOptions cfg;
  cfg.settle_delay_ms = 0;
  std::vector<double> overhead, elapsed, own_idle, chromium_idle, load;
  std::map<std::string, std::vector<double>> by_step;
  std::vector<std::string> order;
  unsigned png_h = 0;
  long long recorded_height = 0;
  int failed = 0;
  const double cpu_before = bench::machine_cpu_seconds();
  for (int i = 0; i < captures; ++i) {
    CaptureTimings t;
    const fs::path out = dir / (std::string(name) + std::to_string(i) + ".png");
    PageResult r = capture_fullpage(url, out.string(), std::nullopt, cfg, &t);
    if (r.status != PageStatus::success) {
      std::printf("%s: capture failed: %s\n", name, to_json(r)["error"].dump().c_str());
      ++failed;
      continue;
    }
    recorded_height = r.page_height.value_or(0);
    png_h = png_size(out).second;
    const double e = static_cast<double>(r.elapsed_ms.value_or(0));
    elapsed.push_back(e);
    overhead.push_back(e - scroll_waits(page_height, 800, 100));
    for (auto& [step, ms] : t.steps) {
      if (by_step.find(step) == by_step.end()) order.push_back(step);
      by_step[step].push_back(ms);
    }
    if (t.own_idle_ms >= 0) own_idle.push_back(t.own_idle_ms);
    if (t.chromium_idle_ms >= 0) chromium_idle.push_back(t.chromium_idle_ms);
    if (t.load_ms >= 0) load.push_back(t.load_ms);
  }
  summary.cpu_s = (bench::machine_cpu_seconds() - cpu_before) / captures;
  std::printf("\n== %s with %s (page %lld px, recorded page_height %lld, PNG height %u) ==\n", name,
              find_chromium().c_str(), page_height, recorded_height, png_h);
  std::printf("in process: %zu captures succeeded, %d failed (left out of the medians); %.2f CPU-s a capture\n",
              elapsed.size(), failed, summary.cpu_s);
  if (elapsed.empty()) return summary;
  summary.overhead_ms = median(overhead);
  std::printf(
      "elapsed_ms median %.0f (%.0f without the %.0f ms quiet window); overhead (minus %.0f ms of scroll "
      "waits) median %.0f ms (%.0f without the quiet window)\n",
      median(elapsed), median(elapsed) - kQuietWindowMs, kQuietWindowMs, scroll_waits(page_height, 800, 100),
      median(overhead), median(overhead) - kQuietWindowMs);
  // The overhead step by step: every step up to the end of elapsed_ms (the close comes after it),
  // the scroll without its fixed waits.
  const double waits = scroll_waits(page_height, 800, 100);
  std::printf("overhead by step, median ms (the close is outside elapsed_ms):\n");
  double sum = 0;
  for (const auto& step : order) {
    const double ms = median(by_step[step]) - (step == "scroll" ? waits : 0.0);
    if (step != "close") sum += ms;
    std::printf("  %-24s %7.0f%s\n", (step == "scroll" ? std::string("scroll beyond its waits") : step).c_str(), ms,
                step == "navigate" ? "  (the 500 ms quiet window included)" : "");
  }
  std::printf("  %-24s %7.0f\n", "sum of the steps", sum);
  std::printf(
      "after Page.navigate: load %.0f ms, own network idle %.0f ms (%zu/%zu runs), Chromium networkIdle %.0f "
      "ms (%zu/%zu runs seen)\n",
      median(load), median(own_idle), own_idle.size(), elapsed.size(), median(chromium_idle), chromium_idle.size(),
      elapsed.size());

  // The page opened ahead, while (in a run) the page before it would be captured: what is left of
  // the overhead once its turn comes. elapsed_ms still counts the start-up done ahead.
  std::vector<double> after_turn, ahead_elapsed;
  for (int i = 0; i < captures; ++i) {
    const fs::path out = dir / (std::string(name) + "-ahead" + std::to_string(i) + ".png");
    try {
      OpenedPage opened = open_capture_page(std::nullopt, cfg);
      const double startup = opened.startup_ms();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      PageResult r = capture_opened_page(std::move(opened), url, out.string());
      if (r.status != PageStatus::success) {
        std::printf("%s: capture on a page opened ahead failed: %s\n", name, to_json(r)["error"].dump().c_str());
        continue;
      }
      const double e = static_cast<double>(r.elapsed_ms.value_or(0));
      ahead_elapsed.push_back(e);
      after_turn.push_back(e - startup - scroll_waits(page_height, 800, 100));
    } catch (const std::exception& e) {
      std::printf("%s: page opened ahead failed: %s\n", name, e.what());
    }
  }
  if (!after_turn.empty()) {
    std::printf(
        "page opened ahead (%zu captures): overhead from its turn median %.0f ms (%.0f without the quiet "
        "window); elapsed_ms, start-up included, median %.0f\n",
        after_turn.size(), median(after_turn), median(after_turn) - kQuietWindowMs, median(ahead_elapsed));
  }

  if (!fs::exists(executable)) {
    std::printf("capture child: %s not built, skipped\n", executable.c_str());
    return summary;
  }
  std::vector<double> wall;
  int child_failed = 0;
  for (int i = 0; i < captures; ++i) {
    StopFlag stop;
    SharedSlot<CaptureChild> active;
    const auto start = std::chrono::steady_clock::now();
    try {
      PageResult r = capture_with_stop(executable, url, (dir / "child.png").string(), std::nullopt, cfg, stop, active);
      if (r.status != PageStatus::success) {
        std::printf("child capture failed: %s\n", to_json(r)["error"].dump().c_str());
        ++child_failed;
        continue;
      }
    } catch (const std::exception& e) {
      std::printf("child capture failed: %s\n", e.what());
      ++child_failed;
      continue;
    }
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("capture child: %zu captures succeeded, %d failed (left out of the median)\n", wall.size(), child_failed);
  if (wall.empty()) return summary;
  summary.child_wall_ms = median(wall);
  std::printf(
      "capture child whole wall time (start to reaped, shutdown included) median %.0f ms, %.0f ms without "
      "the %.0f ms quiet window\n",
      median(wall), median(wall) - kQuietWindowMs, kQuietWindowMs);

  // The capture child started ahead (browser.launch_ahead): from the page's turn to the child
  // reaped, which is what a run waits for each page.
  std::vector<double> turn_wall;
  for (int i = 0; i < captures; ++i) {
    StopFlag stop;
    SharedSlot<CaptureChild> slot;
    try {
      auto ahead = start_capture_ahead(executable, std::nullopt, cfg, slot);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const auto turn = std::chrono::steady_clock::now();
      PageResult r = capture_with_stop(executable, url, (dir / "child-ahead.png").string(), std::nullopt, cfg, stop,
                                       slot, {}, nullptr, std::move(ahead));
      if (r.status != PageStatus::success) {
        std::printf("child started ahead failed: %s\n", to_json(r)["error"].dump().c_str());
        continue;
      }
      turn_wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - turn).count());
    } catch (const std::exception& e) {
      std::printf("child started ahead failed: %s\n", e.what());
    }
  }
  if (turn_wall.empty()) return summary;
  std::printf(
      "capture child started ahead: %zu captures, from its turn to reaped median %.0f ms (%.0f without the "
      "quiet window); minus the scroll waits %.0f ms\n",
      turn_wall.size(), median(turn_wall), median(turn_wall) - kQuietWindowMs,
      median(turn_wall) - scroll_waits(page_height, 800, 100));
  return summary;
}

void compare(const char* name, const std::map<std::string, CaseSummary>& by_browser) {
  if (by_browser.size() < 2) return;
  const CaseSummary& full = by_browser.at("full");
  const CaseSummary& shell = by_browser.at("shell");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "\n%s, shell against full: overhead %.0f / %.0f ms = %.2fx; capture child wall %.0f / %.0f ms = %.2fx; "
      "CPU %.2f / %.2f s a capture = %.2fx   (%s)\n",
      name, shell.overhead_ms, full.overhead_ms, ratio(shell.overhead_ms, full.overhead_ms), shell.child_wall_ms,
      full.child_wall_ms, ratio(shell.child_wall_ms, full.child_wall_ms), shell.cpu_s, full.cpu_s,
      ratio(shell.cpu_s, full.cpu_s), bench::uptime_text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they come, also into a file
  // Captures per case and way (in this process, through the child); 5 unless given.
  const int captures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // "short" or "tall" runs that case alone; "full" or "shell" that browser alone.
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string only_browser = argc > 3 ? argv[3] : "";
  bench::LoopbackServer site;
  httplib::Server& server = site.server();
  const std::string short_page =
      "<!doctype html><html><head><title>short</title></head><body><h1>Hello</h1><p>A short page.</p></body></html>";
  const std::string tall = bench::bands_page(30000);
  server.Get("/short",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(short_page, "text/html"); });
  server.Get("/tall", [&](const httplib::Request&, httplib::Response& res) { res.set_content(tall, "text/html"); });
  site.start();
  const bench::ScratchFolder scratch("skimrook-bench");
  const fs::path& dir = scratch.path();
  const fs::path executable = bench::skimrook_executable();
  const std::string base = site.url("");

  std::printf("load before: %s\n", bench::uptime_text().c_str());
  struct Case {
    const char* name;
    long long height;
  };
  for (const Case& c : {Case{"short", 900}, Case{"tall", 30000}}) {
    if (!only.empty() && only != "all" && only != c.name) continue;
    std::map<std::string, CaseSummary> by_browser;
    for (const bench::Browser& browser : bench::kBrowsers) {
      if (!only_browser.empty() && only_browser != browser.name) continue;
      bench::use_browser(browser);
      by_browser[browser.name] = run_case(c.name, base + "/" + c.name, c.height, dir, executable, captures);
    }
    compare(c.name, by_browser);
  }
  return 0;
}
