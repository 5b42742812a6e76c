// What opening a run's HTML report costs in a browser, as it grows: reports of 30, 300 and 3,000
// pages (or as many as the first argument says, at most), each page with a full-page screenshot of
// its own file. Each report is opened in a fresh headless browser, once in each of the two a
// capture can run (Debian's full browser, as a person opening the report has it, and the headless
// shell), and in two forms side by side: as the run writes it now (images that load lazily, decode
// asynchronously and state their size) and as it was written before (the same document with those
// attributes taken out). It is scrolled to the end and the pictures there shown. Prints, for each:
// the time to the load event, the time from the jump to the end until the pictures in view there
// are decoded, and the resident memory of the report's renderer (now, and its peak), the number
// of renderers, and the memory of all the browser's processes.
//
// The screenshots are real captures: a few pages of a loopback site of text, tables and colour,
// 1440 x 3000 px, captured once by the program's own capture, then copied to one file per page of
// the report, named as a run names them.
// Usage: bench_report [largest report, default 3000]

#include <dirent.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "browser_options.h"
#include "browser_process.h"
#include "reporter.h"
#include "run_record.h"
#include "screenshotter.h"

using namespace skimrook;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSourcePages = 12;
constexpr int kPageHeight = 3000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Page `k` of the site: a heading, paragraphs, a table and blocks of colour, different on every
// page, filling exactly kPageHeight CSS px.
std::string source_page(int k) {
  const std::string words =
      "Every page of the site is captured whole, its words and pictures as they stood at that moment, "
      "and kept beside the record of the run for anyone who checks it later. ";
  std::string html = "<!doctype html><html><head><meta charset=utf-8><title>Page " + std::to_string(k) +
                     "</title><style>body{margin:0;height:" + std::to_string(kPageHeight) +
                     "px;overflow:hidden;font:16px sans-serif;background:#fafaf7;color:#222}"
                     "section{padding:24px 48px}h1{font:bold 34px serif}td{border:1px solid #bbb;padding:4px 10px}"
                     "table{border-collapse:collapse}.block{height:180px;margin:16px 0}</style></head><body>";
  for (int s = 0; s < 8; ++s) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", (k * 53 + s * 29) % 200 + 30, (k * 17 + s * 71) % 200 + 30,
                  (k * 97 + s * 13) % 200 + 30);
    html += "<section><h1>Section " + std::to_string(s + 1) + " of page " + std::to_string(k) + "</h1><p>";
    for (int r = 0; r < 2 + (k + s) % 4; ++r) html += words;
    html += "</p>";
    if ((k + s) % 3 == 0) {
      html += "<table>";
      for (int row = 0; row < 4; ++row) {
        html += "<tr>";
        for (int col = 0; col < 6; ++col) html += "<td>" + std::to_string(k * 1000 + row * 37 + col * 11) + "</td>";
        html += "</tr>";
      }
      html += "</table>";
    } else {
      html += std::string("<div class=block style=\"background:linear-gradient(90deg,") + colour + ",#fff)\"></div>";
    }
    html += "</section>";
  }
  return html + "</body></html>";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A /proc/<pid>/status field in kB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

struct Memory {
  long renderer_rss_kb = 0;   // the report's renderer, now
  long renderer_peak_kb = 0;  // its own peak
  long browser_rss_kb = 0;    // every process of the browser, now
  int renderers = 0;
};

// The browser's processes are its process group (it runs in a session of its own); its renderers
// are the ones started with --type=renderer, and the report's is the largest of them (the full
// browser keeps others of its own, for its extensions and a spare).
Memory browser_memory(int browser_pid) {
  Memory m;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return m;
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int pgrp = 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != browser_pid) continue;
    const long rss = status_kb(pid, "VmRSS");
    m.browser_rss_kb += rss;
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--type=renderer") != std::string::npos) {
      ++m.renderers;
      if (rss > m.renderer_rss_kb) {
        m.renderer_rss_kb = rss;
        m.renderer_peak_kb = status_kb(pid, "VmHWM");
      }
    }
  }
  ::closedir(proc);
  return m;
}

struct Opening {
  bool ok = false;
  std::string error;
  double load_ms = 0;  // navigation to the load event
  double end_ms = 0;   // the jump to the end until the pictures in view are decoded
  int images_at_end = 0;
  double document_height = 0;
  Memory memory;
};

// The expression that is true once every picture in view is loaded (a picture that cannot load
// counts too: it will not change).
constexpr const char* kInViewLoaded =
    "(() => { const v = Array.from(document.images).filter(i => { const r = i.getBoundingClientRect();"
    " return r.bottom > 0 && r.top < innerHeight; });"
    " return v.length > 0 && v.every(i => i.complete) ? v.length : 0; })()";

// Opens `html` in a fresh browser (the one SKIMROOK_FULL_BROWSER picks), 1440 x 900, waits for its load event, jumps to
// the end and waits until the pictures in view there are decoded and a frame drawn with them.
Opening open_report(const std::filesystem::path& html) {
  Opening out;
  std::thread worker([&] {
    try {
      auto browser = BrowserProcess::launch({});
      DevToolsClient& cdp = browser->client();
      const auto limit = std::chrono::milliseconds(900000);
      const std::string target =
          cdp.call("Target.createTarget", {{"url", "about:blank"}}, {}, limit).value("targetId", "");
      const std::string session =
          cdp.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {}, limit)
              .value("sessionId", "");
      cdp.call("Emulation.setDeviceMetricsOverride",
               {{"width", 1440}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}, session, limit);
      const auto evaluate = [&](const std::string& expression, bool await_promise = false) {
        return cdp.call("Runtime.evaluate",
                        {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", await_promise}}, session,
                        limit)["result"];
      };
      const auto start = Clock::now();
      cdp.call("Page.navigate", {{"url", "file://" + html.string()}}, session, limit);
      while (evaluate("location.protocol === 'file:' && document.readyState === 'complete'").value("value", false) !=
             true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      out.load_ms = ms_since(start);

      const auto end_start = Clock::now();
      (void)evaluate("window.scrollTo(0, document.documentElement.scrollHeight); 0");
      for (;;) {
        out.images_at_end = evaluate(kInViewLoaded).value("value", 0);
        if (out.images_at_end > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      (void)evaluate(
          "(async () => { const v = Array.from(document.images).filter(i => { const r = i.getBoundingClientRect();"
          " return r.bottom > 0 && r.top < innerHeight; });"
          " await Promise.all(v.map(i => i.decode().catch(() => 0)));"
          " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 0; })()",
          true);
      out.end_ms = ms_since(end_start);
      out.document_height = evaluate("document.documentElement.scrollHeight").value("value", 0.0);
      out.memory = browser_memory(browser->pid());
      out.ok = true;
      browser->close();
    } catch (const std::exception& e) {
      out.error = e.what();
    }
  });
  worker.join();
  return out;
}

// The report as it was written before its images loaded lazily: the same document without the
// loading, decoding, width and height of each image.
std::string without_image_attributes(const std::string& html) {
  static const std::regex attributes(R"re( loading="lazy" decoding="async"( width="\d+" height="\d+")?>)re");
  return std::regex_replace(html, attributes, ">");
}

void print_opening(const char* form, const Opening& o, std::uintmax_t bytes) {
  if (!o.ok) {
    std::printf("    %-7s failed: %s\n", form, o.error.c_str());
    return;
  }
  std::printf(
      "    %-7s load %7.0f ms | end shown %5.0f ms (%d image(s)) | renderer %5.0f MB, peak %5.0f MB (of %d) | "
      "browser %5.0f MB | %.0f px tall, %.0f kB of HTML\n",
      form, o.load_ms, o.end_ms, o.images_at_end, static_cast<double>(o.memory.renderer_rss_kb) / 1024.0,
      static_cast<double>(o.memory.renderer_peak_kb) / 1024.0, o.memory.renderers,
      static_cast<double>(o.memory.browser_rss_kb) / 1024.0, o.document_height, static_cast<double>(bytes) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int largest = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
  std::vector<int> counts;
  for (int n : {30, 300, 3000}) {
    if (n <= largest) counts.push_back(n);
  }
  if (counts.empty() || counts.back() != largest) counts.push_back(largest);

  bench::LoopbackServer site;
  for (int k = 0; k < kSourcePages; ++k) {
    site.server().Get("/page" + std::to_string(k), [k](const httplib::Request&, httplib::Response& res) {
      res.set_content(source_page(k), "text/html");
    });
  }
  site.start();
  const bench::ScratchFolder scratch("bench-report");
  const std::filesystem::path out = scratch.path() / "out";
  std::filesystem::create_directories(out / "screenshots");
  std::filesystem::create_directories(out / "reports");

  BrowserOptions options;
  options.settle_delay_ms = 0;
  options.scroll_delay_ms = 0;
  std::vector<std::filesystem::path> sources;
  std::uintmax_t source_bytes = 0;
  for (int k = 0; k < kSourcePages; ++k) {
    const std::filesystem::path path = scratch.path() / ("source" + std::to_string(k) + ".png");
    const PageResult page =
        capture_fullpage(site.url("/page" + std::to_string(k)), path.string(), std::nullopt, options);
    if (page.status != PageStatus::success) {
      std::printf("capture of page %d failed: %s\n", k, page.error.value_or("").c_str());
      return 1;
    }
    sources.push_back(path);
    source_bytes += std::filesystem::file_size(path);
  }
  std::printf("screenshots: %d captures of 1440 x %d px, %.0f kB each on average, copied to one file a page\n",
              kSourcePages, kPageHeight, static_cast<double>(source_bytes) / kSourcePages / 1024.0);

  RunSettings settings;
  settings.url = site.url("/");
  RunRecord record = make_run_record("2026-01-01_000000", "2026-01-01T00:00:00+00:00", settings);
  for (int n : counts) {
    while (static_cast<int>(record.pages.size()) < n) {
      const int i = static_cast<int>(record.pages.size());
      char name[64];
      std::snprintf(name, sizeof name, "%04d_127.0.0.1_page%d.png", i + 1, i);
      const std::filesystem::path shot = out / "screenshots" / name;
      std::filesystem::copy_file(sources[static_cast<std::size_t>(i % kSourcePages)], shot);
      PageResult page = make_page_result(site.url("/page" + std::to_string(i)), shot.string());
      page.url_final = page.url_requested;
      page.title = "Page " + std::to_string(i);
      page.status = PageStatus::success;
      page.page_height = kPageHeight;
      page.elapsed_ms = 1200;
      page.depth = 1;
      record.pages.push_back(std::move(page));
    }
    const std::filesystem::path now_path = out / "reports" / ("now_" + std::to_string(n) + ".html");
    const std::filesystem::path before_path = out / "reports" / ("before_" + std::to_string(n) + ".html");
    save_html_report(now_path, record);
    {
      std::ofstream before(before_path);
      before << without_image_attributes(read_file(now_path.string()));
    }
    std::printf("%d pages; load: %s\n", n, bench::uptime_text().c_str());
    // The screenshots were just written, so both forms read them from the page cache.
    for (const bench::Browser& browser : bench::kBrowsers) {
      bench::use_browser(browser);
      std::printf("  %s browser\n", browser.name);
      print_opening("before", open_report(before_path), std::filesystem::file_size(before_path));
      print_opening("now", open_report(now_path), std::filesystem::file_size(now_path));
    }
  }
  std::printf("load after: %s\n", bench::uptime_text().c_str());
  return 0;
}
