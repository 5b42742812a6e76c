// A 20-page run through the run pipeline with the default waits (settle 1500 ms), captures one at
// a time against four side by side (browser.parallel_captures), and one at a time with each page's
// capture child started ahead while the page before it is captured (browser.launch_ahead). Prints
// the wall times, whether the statuses, the page order and the PNG sizes agree, and the peak
// memory (resident set) of this process and all its descendants (capture children and their
// browsers), and the CPU-seconds the whole machine spent meanwhile (from /proc/stat): on a machine
// of C cores, CPU-seconds / C is the shortest wall time the work could take. Every mode runs with
// the full browser and with the headless shell, modes and browsers taking turns. An argument sets
// settle_delay_ms instead, such as 0 to see the start-up per page.
//
// With "--archive" (before the settle argument, if any) it compares instead the run with its web
// archive (the default) and without (evidence.archive false), one at a time with the headless
// shell, taking turns three times: wall time, machine CPU, the package's size, and whether the
// PNGs are byte for byte the same either way.

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capture_process.h"
#include "config_manager.h"
#include "run_session.h"

namespace fs = std::filesystem;
using namespace skimrook;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::pair<unsigned, unsigned> png_size(const fs::path& p) {
  const std::string h = read_file(p);
  if (h.size() < 24) return {0, 0};
  auto be = [&](int o) {
    return (unsigned(static_cast<unsigned char>(h[o])) << 24) | (unsigned(static_cast<unsigned char>(h[o + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(h[o + 2])) << 8) | unsigned(static_cast<unsigned char>(h[o + 3]));
  };
  return {be(16), be(20)};
}

// Resident memory in kB of `root` and every process descending from it.
long long tree_rss_kb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long long> rss;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[pid] = ppid;
    std::istringstream status(read_file(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::stoll(line.substr(6));
    }
  }
  long long total = 0;
  for (const auto& [pid, kb] : rss) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kb;
        break;
      }
    }
  }
  return total;
}

struct RunOutcome {
  double wall_s = 0;
  double cpu_s = 0;  // the whole machine's
  long long peak_kb = 0;
  std::vector<std::string> statuses;
  std::vector<std::string> urls;
  std::vector<std::pair<unsigned, unsigned>> png_sizes;
  std::vector<std::string> pngs;  // the PNG files' bytes, in page order
  long long archive_bytes = 0;    // the package's size; 0 without one
};

struct Mode {
  const char* name;
  long long parallel;
  bool launch_ahead;
  bool archive = true;
};

RunOutcome run_once(const std::string& url, const Mode& mode, const std::optional<long long>& settle_ms,
                    const fs::path& wd, const fs::path& executable) {
  Config cfg = default_config();  // default waits: settle 1500 ms, scroll delay 100 ms
  if (mode.parallel > 1) cfg["browser"]["parallel_captures"] = mode.parallel;
  if (mode.launch_ahead) cfg["browser"]["launch_ahead"] = true;
  if (settle_ms) cfg["browser"]["settle_delay_ms"] = *settle_ms;
  if (!mode.archive) cfg["evidence"]["archive"] = false;
  RunSession session(cfg, executable, wd);
  // The window's defaults, except Tor off, links followed, 20 pages at most and a longer time-out.
  RunRequest request;
  request.start_url = url;
  request.output_dir = "out";
  request.follow_links = true;
  request.max_pages = 20;
  request.timeout_ms = 60000;
  session.live().set_tor_enabled(false);

  RunOutcome out;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      out.peak_kb = std::max(out.peak_kb, tree_rss_kb(::getpid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const double cpu_before = bench::machine_cpu_seconds();
  const RunEndedEvent ended = session.run(request);
  if (ended.run_failure) std::printf("run failed: %s\n", ended.run_failure->c_str());
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu_s = bench::machine_cpu_seconds() - cpu_before;
  done = true;
  sampler.join();
  while (auto ev = session.try_next()) {
    const auto* shown = std::get_if<PageEvent>(&*ev);
    if (shown == nullptr) continue;
    out.statuses.push_back(std::string(status_text(shown->page.status)));
    out.urls.push_back(shown->page.url_requested);
    out.png_sizes.push_back(png_size(shown->page.screenshot));
    out.pngs.push_back(read_file(shown->page.screenshot));
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(wd / "out" / "archives", ec)) {
    if (entry.path().extension() == ".wacz") out.archive_bytes += static_cast<long long>(entry.file_size());
  }
  return out;
}

}  // namespace

// The same run with its web archive and without, taking turns.
void compare_archive(const std::string& url, const std::optional<long long>& settle_ms, const fs::path& dir,
                     const fs::path& executable) {
  bench::use_browser(bench::kBrowsers[1]);
  const Mode modes[] = {{"archive off", 1, false, false}, {"archive on", 1, false, true}};
  std::vector<RunOutcome> runs[2];
  int run = 0;
  for (int round = 0; round < 3; ++round) {
    for (int m = 0; m < 2; ++m) {
      const fs::path wd = dir / ("archive" + std::to_string(run++));
      fs::create_directories(wd);
      runs[m].push_back(run_once(url, modes[m], settle_ms, wd, executable));
      const RunOutcome& out = runs[m].back();
      std::printf("%-11s %zu pages, wall %.1f s, machine CPU %.1f s, package %.2f MB, peak tree RSS %.0f MB   (%s)\n",
                  modes[m].name, out.statuses.size(), out.wall_s, out.cpu_s,
                  static_cast<double>(out.archive_bytes) / 1e6, static_cast<double>(out.peak_kb) / 1024.0,
                  bench::uptime_text().c_str());
    }
  }
  double wall[2] = {0, 0};
  double cpu[2] = {0, 0};
  bool same_pngs = true;
  for (int m = 0; m < 2; ++m) {
    for (const RunOutcome& out : runs[m]) {
      wall[m] += out.wall_s;
      cpu[m] += out.cpu_s;
      same_pngs = same_pngs && out.pngs == runs[0][0].pngs;
    }
  }
  std::printf(
      "archive on / off: wall %.3f, machine CPU %.3f; package %.2f MB for %zu pages; PNGs byte for byte the "
      "same: %s\n",
      wall[1] / wall[0], cpu[1] / cpu[0], static_cast<double>(runs[1][0].archive_bytes) / 1e6,
      runs[1][0].statuses.size(), same_pngs ? "yes" : "NO");
}

int main(int argc, char** argv) {
  bench::LoopbackServer site;
  httplib::Server& server = site.server();
  std::string start = "<!doctype html><html><head><title>start</title></head><body><h1>Start</h1>";
  for (int i = 1; i < 20; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "/p%02d", i);
    start += std::string("<p><a href=\"") + path + "\">" + path + "</a></p>";
    const std::string body = "<!doctype html><html><head><title>" + std::string(path) +
                             "</title></head><body><h1>Page " + path + "</h1>" +
                             "<div style=\"height:" + std::to_string(900 + i * 150) + "px\">text</div></body></html>";
    server.Get(path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
  }
  start += "</body></html>";
  server.Get("/", [start](const httplib::Request&, httplib::Response& res) { res.set_content(start, "text/html"); });
  site.start();
  const bench::ScratchFolder scratch("skimrook-bench-pipeline");
  const fs::path& dir = scratch.path();
  const fs::path executable = bench::skimrook_executable();
  const std::string url = site.url("/");

  std::optional<long long> settle_ms;
  int arg = 1;
  const bool archive_only = argc > arg && std::string(argv[arg]) == "--archive";
  if (archive_only) ++arg;
  if (argc > arg) settle_ms = std::atoll(argv[arg]);
  std::printf("settle_delay_ms %s; load before: %s\n",
              settle_ms ? std::to_string(*settle_ms).c_str() : "1500 (default)", bench::uptime_text().c_str());
  if (archive_only) {
    compare_archive(url, settle_ms, dir, executable);
    return 0;
  }
  const Mode modes[] = {{"N=1", 1, false}, {"N=1 launch ahead", 1, true}, {"N=4", 4, false}};
  constexpr std::size_t kModes = std::size(modes);
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::map<std::string, std::vector<RunOutcome>> outcomes;  // by browser, in the order of `modes`
  int run = 0;
  for (std::size_t m = 0; m < kModes; ++m) {
    for (const bench::Browser& browser : bench::kBrowsers) {
      bench::use_browser(browser);
      const fs::path wd = dir / (std::string("run") + std::to_string(run++));
      fs::create_directories(wd);
      outcomes[browser.name].push_back(run_once(url, modes[m], settle_ms, wd, executable));
      const RunOutcome& out = outcomes[browser.name].back();
      std::printf(
          "%-5s %-17s %zu pages, wall %.1f s (%.2f s a page), machine CPU %.1f s (floor %.1f s on %ld cores), "
          "peak tree RSS %.0f MB   (%s)\n",
          browser.name, modes[m].name, out.statuses.size(), out.wall_s,
          out.statuses.empty() ? 0.0 : out.wall_s / static_cast<double>(out.statuses.size()), out.cpu_s,
          out.cpu_s / static_cast<double>(cores), cores, static_cast<double>(out.peak_kb) / 1024.0,
          bench::uptime_text().c_str());
    }
  }
  for (const bench::Browser& browser : bench::kBrowsers) {
    const std::vector<RunOutcome>& mine = outcomes[browser.name];
    const RunOutcome& one = mine[0];
    for (std::size_t m = 1; m < kModes; ++m) {
      const RunOutcome& other = mine[m];
      std::printf(
          "%-5s %s / N=1 wall time: %.2f; statuses identical: %s; order identical: %s; PNG sizes identical: %s\n",
          browser.name, modes[m].name, one.wall_s > 0 ? other.wall_s / one.wall_s : 0.0,
          one.statuses == other.statuses ? "yes" : "NO", one.urls == other.urls ? "yes" : "NO",
          one.png_sizes == other.png_sizes ? "yes" : "NO");
    }
    for (std::size_t m = 0; m < kModes; ++m) {
      std::map<std::string, int> counts;
      for (const auto& st : mine[m].statuses) ++counts[st];
      for (const auto& [status, n] : counts)
        std::printf("  %s %s %s: %d\n", browser.name, modes[m].name, status.c_str(), n);
    }
  }
  const std::vector<RunOutcome>& full = outcomes["full"];
  const std::vector<RunOutcome>& shell = outcomes["shell"];
  for (std::size_t m = 0; m < kModes; ++m) {
    std::printf("shell / full, %-17s wall %.2f, machine CPU %.2f; statuses, order and PNG sizes identical: %s\n",
                modes[m].name, full[m].wall_s > 0 ? shell[m].wall_s / full[m].wall_s : 0.0,
                full[m].cpu_s > 0 ? shell[m].cpu_s / full[m].cpu_s : 0.0,
                full[m].statuses == shell[m].statuses && full[m].urls == shell[m].urls &&
                        full[m].png_sizes == shell[m].png_sizes
                    ? "yes"
                    : "NO");
  }
  return 0;
}
