// What comparing two screenshots costs: a 30,000 px page of colour bands captured twice, the
// second time with a 200 x 200 px block recoloured, then compared in a child process that does
// nothing else (so that its peak resident memory is the comparison's own). Prints the time per
// comparison, the time of the two thumbnails a changed page's report draws, and the child's peak
// memory, beside ImageMagick's `compare -metric AE` on the same pair as the baseline (with a
// policy of its own that lets it read pictures past its default 16,000 px).
// Usage: bench_changes [comparisons, default 3]

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "browser_options.h"
#include "browser_process.h"
#include "screenshot_diff.h"
#include "screenshotter.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The child's part: `runs` comparisons of the pair, then the two thumbnails, timed.
int compare_in_this_process(const char* before, const char* after, int runs) {
  double total = 0;
  skimrook::ScreenshotDiff diff;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    diff = skimrook::compare_screenshots(before, after);
    total += ms_since(start);
  }
  const auto start = Clock::now();
  const std::string a = skimrook::thumbnail_png(before, 480);
  const std::string b = skimrook::thumbnail_png(after, 480, diff.regions);
  const double thumbs = ms_since(start);
  std::printf("  skimrook: %.0f ms per comparison (%d runs); %zu region(s), %.4f of the area; thumbnails %.0f ms\n",
              total / runs, runs, diff.regions.size(), diff.changed_fraction, thumbs);
  for (const auto& r : diff.regions) std::printf("    region %d,%d %dx%d\n", r.x, r.y, r.width, r.height);
  return 0;
}

struct ChildFigures {
  int status = -1;
  double wall_ms = 0;
  long maxrss_kb = 0;
};

// Runs `argv` as a child and measures it: its wall time and its peak resident memory. With
// `quiet`, the child's standard error goes to /dev/null (ImageMagick prints its count there).
ChildFigures run_child(const std::vector<std::string>& argv, char** env = environ, bool quiet = false) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildFigures figures;
  pid_t pid = -1;
  const auto start = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return figures;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return figures;
  figures.wall_ms = ms_since(start);
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  figures.maxrss_kb = usage.ru_maxrss;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 5 && std::strcmp(argv[1], "--compare") == 0)
    return compare_in_this_process(argv[2], argv[3], std::atoi(argv[4]));
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  bench::LoopbackServer site;
  const std::string before = bench::bands_page(30000);
  std::string after = before;
  after.insert(after.find("</body>"),
               "<div style=\"position:absolute;left:400px;top:15000px;width:200px;height:200px;background:#e0e0e0\">"
               "</div>");
  site.server().Get("/before",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(before, "text/html"); });
  site.server().Get("/after",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(after, "text/html"); });
  site.start();
  const bench::ScratchFolder scratch("bench-changes");

  skimrook::BrowserOptions options;
  options.viewport_width = 1440;
  options.max_height = 30000;
  options.settle_delay_ms = 0;
  options.scroll_delay_ms = 0;
  const std::string a = (scratch.path() / "before.png").string();
  const std::string b = (scratch.path() / "after.png").string();
  for (const auto& [path, url] : {std::pair{a, site.url("/before")}, std::pair{b, site.url("/after")}}) {
    const skimrook::PageResult page = skimrook::capture_fullpage(url, path, std::nullopt, options);
    if (page.status != skimrook::PageStatus::success) {
      std::printf("capture of %s failed: %s\n", url.c_str(), page.error.value_or("").c_str());
      return 1;
    }
  }
  std::printf("pair: 2 PNGs of 1440 x %lld px (%.1f MB and %.1f MB); load before: %s\n",
              static_cast<long long>(options.max_height.value()),
              static_cast<double>(std::filesystem::file_size(a)) / 1e6,
              static_cast<double>(std::filesystem::file_size(b)) / 1e6, bench::uptime_text().c_str());

  const ChildFigures ours = run_child({"/proc/self/exe", "--compare", a, b, std::to_string(runs)});
  std::printf("  skimrook child: exit %d, %.0f ms in all (start-up and %d comparisons and thumbnails), peak %.1f MB\n",
              ours.status, ours.wall_ms, runs, static_cast<double>(ours.maxrss_kb) / 1024.0);

  // ImageMagick refuses pictures over 16,000 px by its default policy, and its pixel cache runs out
  // at 256 MiB on a pair this size; this policy lets it read and compare them.
  {
    std::ofstream policy(scratch.path() / "policy.xml");
    policy << "<policymap>\n  <policy domain=\"resource\" name=\"width\" value=\"64KP\"/>\n"
              "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
              "  <policy domain=\"resource\" name=\"area\" value=\"1GP\"/>\n"
              "  <policy domain=\"resource\" name=\"memory\" value=\"2GiB\"/>\n"
              "  <policy domain=\"resource\" name=\"disk\" value=\"4GiB\"/>\n</policymap>\n";
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("MAGICK_CONFIGURE_PATH=" + scratch.path().string());
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  double total = 0;
  long peak = 0;
  int status = 0;
  for (int i = 0; i < runs; ++i) {
    const ChildFigures im = run_child({"compare", "-metric", "AE", a, b, "null:"}, env.data(), true);
    total += im.wall_ms;
    peak = std::max(peak, im.maxrss_kb);
    status = im.status;  // 1: the pictures differ
  }
  std::printf(
      "  ImageMagick compare -metric AE: %.0f ms per comparison (%d runs, exit %d: 1 means they differ), peak %.1f "
      "MB\n",
      total / runs, runs, status, static_cast<double>(peak) / 1024.0);
  std::printf("load after: %s\n", bench::uptime_text().c_str());
  return 0;
}
