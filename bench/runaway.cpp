// How long one capture takes, end to end through the capture child, when the page's scripts never
// end: a plain page, a page that starts `for(;;){}` 300 ms after its load event, and one whose
// interval starts the loop again. The browser settings are the defaults but for `timeout_ms`,
// 15000 unless given as the first argument; each page is captured three times (the count is the
// second argument). Each capture's wall time runs from the start of the child to its reaping.
//
// The load average is printed before and after, since the figures depend on it.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capture_process.h"
#include "config_manager.h"

namespace fs = std::filesystem;
using namespace skimrook;

namespace {

void run_case(const char* name, const std::string& url, const BrowserOptions& cfg, int rounds, const fs::path& dir,
              const fs::path& executable) {
  std::vector<double> wall;
  for (int i = 0; i < rounds; ++i) {
    StopFlag stop;
    SharedSlot<CaptureChild> active;
    std::vector<std::string> notes;
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    try {
      const PageResult r = capture_with_stop(executable, url, (dir / (std::string(name) + ".png")).string(),
                                             std::nullopt, cfg, stop, active, {}, &notes);
      outcome = status_text(r.status);
      if (r.error) outcome += " (" + to_json(r)["error"].dump() + ")";
    } catch (const std::exception& e) {
      outcome = std::string("failed: ") + e.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    wall.push_back(ms);
    std::printf("  %-14s run %d: %6.0f ms, %s, %zu note(s)\n", name, i + 1, ms, outcome.c_str(), notes.size());
  }
  std::sort(wall.begin(), wall.end());
  std::printf("%-14s wall time min %.0f ms, median %.0f ms, max %.0f ms\n", name, wall.front(), wall[wall.size() / 2],
              wall.back());
}

}  // namespace

int main(int argc, char** argv) {
  const long long timeout_ms = argc > 1 ? std::atoll(argv[1]) : 15000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string body = "<div style=\"height:3000px;background:#00ff00\"></div>";
  const std::string plain = "<!doctype html><title>plain</title><body style=\"margin:0\">" + body + "</body>";
  const std::string after_load =
      "<!doctype html><title>loop</title><body style=\"margin:0\">" + body +
      "<script>addEventListener('load', () => setTimeout(() => { for(;;){} }, 300))</script></body>";
  const std::string restarting =
      "<!doctype html><title>interval</title><body style=\"margin:0\">" + body +
      "<script>addEventListener('load', () => setInterval(() => { for(;;){} }, 300))</script></body>";
  bench::LoopbackServer site;
  httplib::Server& server = site.server();
  server.Get("/plain", [&](const httplib::Request&, httplib::Response& res) { res.set_content(plain, "text/html"); });
  server.Get("/loop",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(after_load, "text/html"); });
  server.Get("/interval",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(restarting, "text/html"); });
  site.start();
  const bench::ScratchFolder scratch("skimrook-bench");
  const fs::path& dir = scratch.path();
  const fs::path executable = bench::skimrook_executable();
  const std::string base = site.url("");
  BrowserOptions cfg = parse_browser_options(default_config()["browser"]);
  cfg.timeout_ms = timeout_ms;

  std::printf("timeout_ms %lld, settle_delay_ms %lld, scroll_delay_ms %lld; before: %s\n", timeout_ms,
              cfg.settle_delay_ms.value(), cfg.scroll_delay_ms.value(), bench::uptime_text().c_str());
  if (!fs::exists(executable)) {
    std::printf("%s not built\n", executable.c_str());
  } else {
    run_case("plain", base + "/plain", cfg, rounds, dir, executable);
    run_case("loop-after-load", base + "/loop", cfg, rounds, dir, executable);
    run_case("interval-loop", base + "/interval", cfg, rounds, dir, executable);
  }
  std::printf("after: %s\n", bench::uptime_text().c_str());
  return 0;
}
