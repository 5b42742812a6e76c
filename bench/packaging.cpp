// What the end of a long run costs: a synthetic run of N pages (a small PNG each, and about 30 WARC
// records a page written with the run's own WARC writer: the crawl's exchange, the page's own and
// those of twelve parts, seven of them shared by every page and one page in ten posting JSON, then
// the screenshot, the text and the provenance record) is packaged as a WACZ (its index sorted
// included), its files hashed into the hash list, and compared as the changes record compares it
// with a copy of itself (another run folder with the same screenshots, log and archive). Each step
// runs in a child process of its own that does nothing else, so that its peak resident memory
// (VmHWM) is the step's own; the child's resident memory as the step began is printed beside it.
// The sizes are printed side by side, so that growth can be read across a line.
// Usage: bench_packaging [pages ...], default 1000 3000 10000

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "changes_report.h"
#include "hash_list.h"
#include "json_style.h"
#include "output_folder.h"
#include "reporter.h"
#include "run_comparison.h"
#include "run_record.h"
#include "unique_fd.h"
#include "wacz.h"
#include "warc.h"
#include "warc_reader.h"

extern char** environ;

using namespace skimrook;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRunId = "2026-02-01_120000";
constexpr const char* kEarlierId = "2026-01-31_120000";
constexpr int kSharedParts = 7;
constexpr int kOwnParts = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// ---- the synthetic run ----

void put_u32(std::string& out, unsigned long v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, data.size());
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put_u32(out, crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
}

// A small RGB PNG of bands whose colours depend on `seed`, `height` px tall.
std::string small_png(long long seed, int height) {
  constexpr int kWidth = 160;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    const long long band = seed * 7 + y / 16;
    for (int x = 0; x < kWidth; ++x) {
      raw += static_cast<char>((band * 37 + x / 40) % 256);
      raw += static_cast<char>((band * 91) % 256);
      raw += static_cast<char>((band * 53 + y) % 256);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string ihdr;
  put_u32(ihdr, kWidth);
  put_u32(ihdr, static_cast<unsigned long>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", "");
  return png;
}

// `size` bytes that compress about as a page's parts do (words drawn from a small set).
std::string body_bytes(long long seed, std::size_t size) {
  static const char* kWords[] = {"var ",  "function", "{",        "}",  "return ", "color:", "#fff;", "div", "span",
                                 "0.5em", "class=",   "\"item\"", "\n", "  ",      "data",   "if(",   ")"};
  std::string out;
  unsigned long long state = static_cast<unsigned long long>(seed) * 6364136223846793005ULL + 1442695040888963407ULL;
  while (out.size() < size) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kWords[(state >> 33) % (sizeof kWords / sizeof *kWords)];
  }
  out.resize(size);
  return out;
}

std::string page_url(long long i) {
  return "http://127.0.0.1:8080/section-" + std::to_string(i / 100) + "/page-" + std::to_string(i);
}

std::string page_text(long long i) {
  std::string text = "Page " + std::to_string(i) + " of the bench site\n";
  for (int line = 0; line < 30; ++line) {
    text += "Line " + std::to_string(line) + " of page " + std::to_string(i) + ": some words a page shows.\n";
  }
  return text;
}

std::string screenshot_name(long long i) {
  char name[48];
  std::snprintf(name, sizeof name, "%06lld_127.0.0.1_page.png", i);
  return name;
}

PageResult page_result(long long i, const fs::path& screenshots) {
  PageResult page = make_page_result(page_url(i), (screenshots / screenshot_name(i)).string());
  page.url_final = page_url(i);
  page.title = "Page " + std::to_string(i) + " of the bench site";
  page.page_height = 120 + i % 64;
  page.elapsed_ms = 900 + i % 700;
  page.depth = 1;
  page.status = PageStatus::success;
  return page;
}

// One exchange as the run records it: the response, then its request pointing at it.
void write_exchange(WarcWriter& warc, const std::string& url, const std::string& date, const std::string& method,
                    const std::string& request_type, const std::string& request_body, const std::string& mime,
                    const std::string& body) {
  const std::string response_id = new_warc_record_id();
  warc.write({"response", url, date, "application/http;msgtype=response", response_id, {}},
             http_response_head(200, "", {{"Content-Type", mime}, {"Content-Length", std::to_string(body.size())}}),
             body);
  HttpHeaderList headers = {{"Host", "127.0.0.1:8080"}, {"User-Agent", "HeadlessChrome/120.0.0.0"}};
  if (!request_type.empty()) headers.emplace_back("Content-Type", request_type);
  const std::string target = url.substr(url.find('/', 7));
  warc.write({"request", url, date, "application/http;msgtype=request", "", {{"WARC-Concurrent-To", response_id}}},
             http_request_head(method, target, headers), request_body);
}

void write_page_records(WarcWriter& warc, long long i, const std::string& png) {
  const std::string url = page_url(i);
  char date[32];
  std::snprintf(date, sizeof date, "2026-02-01T%02lld:%02lld:%02lld.000Z", i / 3600 % 24, i / 60 % 60, i % 60);
  const std::string html = "<!doctype html><title>Page " + std::to_string(i) + "</title>" + body_bytes(i, 3000);
  write_exchange(warc, url, date, "GET", "", "", "text/html", html);  // the crawl's
  write_exchange(warc, url, date, "GET", "", "", "text/html", html);  // the browser's
  static const char* kShared[kSharedParts] = {"/static/site.css",   "/static/app.js",    "/static/logo.png",
                                              "/static/font.woff2", "/static/vendor.js", "/static/icons.svg",
                                              "/favicon.ico"};
  for (int k = 0; k < kSharedParts; ++k) {
    write_exchange(warc, "http://127.0.0.1:8080" + std::string(kShared[k]), date, "GET", "", "",
                   "application/octet-stream", body_bytes(k, 600 + 200 * k));
  }
  for (int k = 0; k < kOwnParts; ++k) {
    const std::string part = url + "/part-" + std::to_string(k) + "?v=" + std::to_string(i % 7);
    if (k == 0 && i % 10 == 0) {
      write_exchange(warc, url + "/api/track", date, "POST", "application/json",
                     "{\"page\": " + std::to_string(i) + ", \"seen\": true}", "application/json", "{\"ok\": true}");
    } else {
      write_exchange(warc, part, date, "GET", "", "", "image/jpeg", body_bytes(i * 10 + k, 400 + 150 * k));
    }
  }
  warc.write({"resource", "urn:screenshot:" + url, date, "image/png", "", {}}, "", png);
  const std::string text = page_text(i);
  warc.write({"resource", "urn:text:" + url, date, "text/plain; charset=utf-8", "", {}}, "", text);
  Json provenance = Json::object();
  provenance["url_requested"] = url;
  provenance["capture_start"] = date;
  provenance["capture_end"] = date;
  provenance["browser"] = "HeadlessChrome/120.0.0.0";
  provenance["text"] = text;
  warc.write({"metadata", url, date, "application/json", "", {}}, "", dump_json(provenance));
}

struct RunFolders {
  fs::path root;
  [[nodiscard]] fs::path screenshots() const { return root / "screenshots"; }
  [[nodiscard]] fs::path archives() const { return root / "archives"; }
  [[nodiscard]] fs::path logs() const { return root / "logs"; }
  [[nodiscard]] fs::path reports() const { return root / "reports"; }
  [[nodiscard]] fs::path warc() const { return archives() / "run.warc.gz"; }
  [[nodiscard]] fs::path log(const std::string& id) const { return logs() / ("run_" + id + ".json"); }
  [[nodiscard]] fs::path wacz(const std::string& id) const { return archives() / ("run_" + id + ".wacz"); }
};

RunFolders run_folders(const fs::path& base) { return {base / "run"}; }
RunFolders earlier_folders(const fs::path& base) { return {base / "earlier"}; }

RunRecord run_record(const std::string& id, long long pages, const fs::path& screenshots) {
  RunSettings settings;
  settings.url = page_url(1);
  settings.max_pages = pages;
  RunRecord record = make_run_record(id, "2026-02-01T12:00:00", settings);
  for (long long i = 1; i <= pages; ++i) record.pages.push_back(page_result(i, screenshots));
  return record;
}

// The run, and the earlier run that is a copy of it (its own screenshots folder, log and, once
// the package is made, its archive).
void make_run(const fs::path& base, long long pages) {
  const RunFolders run = run_folders(base);
  const RunFolders earlier = earlier_folders(base);
  for (const RunFolders& f : {run, earlier}) {
    for (const fs::path& dir : {f.screenshots(), f.archives(), f.logs(), f.reports()}) fs::create_directories(dir);
  }
  const UniqueFd fd(::open(run.warc().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw std::runtime_error("cannot create " + run.warc().string());
  WarcWriter warc(fd.get(), run.warc().string());
  warc.write({"warcinfo", "", "", "application/warc-fields", "", {}}, "", "software: bench_packaging\r\n");
  for (long long i = 1; i <= pages; ++i) {
    const std::string png = small_png(i, static_cast<int>(120 + i % 64));
    for (const fs::path& dir : {run.screenshots(), earlier.screenshots()}) {
      std::ofstream(dir / screenshot_name(i), std::ios::binary) << png;
    }
    write_page_records(warc, i, png);
  }
  save_json_log(run.log(kRunId), run_record(kRunId, pages, run.screenshots()));
  save_html_report(run.reports() / ("run_" + std::string(kRunId) + ".html"),
                   run_record(kRunId, pages, run.screenshots()));
  save_json_log(earlier.log(kEarlierId), run_record(kEarlierId, pages, earlier.screenshots()));
}

// ---- the steps, each in a child of its own ----

// What a step prints for the parent: its figures as "name=value" words on one line.
using Figures = std::map<std::string, double>;

Figures step_wacz(const fs::path& base, long long pages) {
  const RunFolders run = run_folders(base);
  WaczInput input;
  input.warcs.push_back(run.warc());
  for (long long i = 1; i <= pages; ++i) {
    input.pages.push_back(WaczPage{page_url(i), "2026-02-01T12:00:00.000Z", "Page " + std::to_string(i), {}});
  }
  input.title = "bench";
  input.software = "bench_packaging";
  input.created = "2026-02-01T12:00:00Z";
  const long start_kb = status_kb("VmRSS");
  const auto start = Clock::now();
  const OutputFolder folder(run.archives());
  const std::string name = write_wacz(folder, "run_" + std::string(kRunId) + ".wacz", input);
  const double ms = ms_since(start);
  return {{"ms", ms}, {"start_kb", start_kb}, {"bytes", static_cast<double>(fs::file_size(run.archives() / name))}};
}

Figures step_hash(const fs::path& base, long long pages) {
  const RunFolders run = run_folders(base);
  std::vector<std::string> files;
  for (long long i = 1; i <= pages; ++i) files.push_back("screenshots/" + screenshot_name(i));
  files.push_back("logs/run_" + std::string(kRunId) + ".json");
  files.push_back("reports/run_" + std::string(kRunId) + ".html");
  files.push_back("archives/run_" + std::string(kRunId) + ".wacz");
  const long start_kb = status_kb("VmRSS");
  const auto start = Clock::now();
  const UniqueFd root(::open(run.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const OutputFolder logs(run.logs());
  (void)write_hash_list(logs, "run_" + std::string(kRunId) + ".sha256", root.get(), files);
  return {{"ms", ms_since(start)}, {"start_kb", start_kb}};
}

// As the run's end compares it: the earlier log read back, the texts of the run's own WARC and
// of the earlier run's package, the pages compared, the record and report written. The run's own
// record is in memory already at a run's end, so it is read before the step begins.
Figures step_changes(const fs::path& base, long long) {
  const RunFolders run = run_folders(base);
  const RunFolders earlier = earlier_folders(base);
  const std::optional<RunRecord> own = read_run_log(run.log(kRunId));
  if (!own) throw std::runtime_error("cannot read the run's own log");
  const long start_kb = status_kb("VmRSS");
  Figures figures{{"start_kb", start_kb}};
  auto start = Clock::now();
  const auto lap = [&](const char* name) {
    figures[name] = ms_since(start);
    figures[std::string(name) + "_hwm_kb"] = status_kb("VmHWM");
    start = Clock::now();
  };
  const std::optional<RunRecord> before = read_run_log(earlier.log(kEarlierId));
  if (!before) throw std::runtime_error("cannot read the earlier log");
  lap("log");
  RunTexts texts;
  PageTexts after_texts;
  // As the run reads its own archive (RunArchive::scan): the texts taken, the records not kept.
  const WarcBlockSink sink = page_text_sink(after_texts);
  const WarcScan scan = visit_warc(
      run.warc(), [](const WarcRecordInfo&) {}, &sink);
  if (scan.complete()) texts.after = std::move(after_texts);
  lap("own_texts");
  texts.before = texts_from_wacz(earlier.wacz(kEarlierId));
  lap("earlier_texts");
  const RunChanges changes = compare_runs(*before, *own, texts);
  lap("compare");
  const OutputFolder logs(run.logs());
  const OutputFolder reports(run.reports());
  (void)save_changes_report(logs, reports, changes);
  lap("report");
  figures["changed"] = static_cast<double>(changes.changed.size());
  figures["unchanged"] = static_cast<double>(changes.unchanged);
  double total = 0;
  for (const char* name : {"log", "own_texts", "earlier_texts", "compare", "report"}) total += figures[name];
  figures["ms"] = total;
  return figures;
}

int run_step(const std::string& step, const fs::path& base, long long pages) {
  Figures figures;
  const auto start = Clock::now();
  if (step == "make") {
    make_run(base, pages);
    figures = {{"ms", ms_since(start)},
               {"start_kb", 0},
               {"bytes", static_cast<double>(fs::file_size(run_folders(base).warc()))}};
  } else if (step == "wacz") {
    figures = step_wacz(base, pages);
  } else if (step == "hash") {
    figures = step_hash(base, pages);
  } else if (step == "changes") {
    figures = step_changes(base, pages);
  } else if (step == "idle") {
    figures = {{"ms", 0}, {"start_kb", status_kb("VmRSS")}};
  } else {
    return 2;
  }
  figures["hwm_kb"] = status_kb("VmHWM");
  for (const auto& [name, value] : figures) std::printf("%s=%.3f ", name.c_str(), value);
  std::printf("\n");
  return 0;
}

// Runs this program again as the child that does `step`, and reads back its figures.
Figures run_child(const std::string& step, const fs::path& base, long long pages) {
  const fs::path out = base / (step + ".figures");
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<std::string> argv = {self, "--step", step, base.string(), std::to_string(pages)};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Figures figures;
  if (spawned != 0) return figures;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "step %s at %lld pages failed\n", step.c_str(), pages);
    return figures;
  }
  std::ifstream in(out);
  for (std::string word; in >> word;) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) figures[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
  }
  return figures;
}

double mb(double kb) { return kb / 1024.0; }

// One figure of one step; 0 when the step did not give it (it failed).
double fig(const std::map<std::string, Figures>& all, const std::string& step, const std::string& name) {
  const auto figures = all.find(step);
  if (figures == all.end()) return 0;
  const auto value = figures->second.find(name);
  return value == figures->second.end() ? 0 : value->second;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--step") {
    try {
      return run_step(argv[2], argv[3], std::atoll(argv[4]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[2], e.what());
      return 1;
    }
  }
  std::vector<long long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {1000, 3000, 10000};

  std::printf("bench_packaging: a synthetic run of N pages, each step in a child of its own\n");
  std::printf("load: %s\n", bench::uptime_text().c_str());
  std::vector<std::map<std::string, Figures>> all;
  for (const long long pages : sizes) {
    bench::ScratchFolder scratch("skimrook-bench-packaging");
    std::map<std::string, Figures> figures;
    figures["size"]["pages"] = static_cast<double>(pages);
    figures["idle"] = run_child("idle", scratch.path(), pages);
    figures["make"] = run_child("make", scratch.path(), pages);
    figures["wacz"] = run_child("wacz", scratch.path(), pages);
    // The earlier run's package is a copy of this run's.
    std::error_code ec;
    fs::copy_file(run_folders(scratch.path()).wacz(kRunId), earlier_folders(scratch.path()).wacz(kEarlierId), ec);
    figures["hash"] = run_child("hash", scratch.path(), pages);
    figures["changes"] = run_child("changes", scratch.path(), pages);
    all.push_back(std::move(figures));
    std::fprintf(stderr, "%lld pages done (%s)\n", pages, bench::uptime_text().c_str());
  }

  const auto row = [&](const char* label, const auto& cell) {
    std::printf("%-34s", label);
    for (const auto& figures : all) std::printf(" | %-26s", cell(figures).c_str());
    std::printf("\n");
  };
  const auto text = [](const char* format, double a, double b = 0, double c = 0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return std::string(buffer);
  };
  std::printf("\n%-34s", "pages");
  for (const long long pages : sizes) std::printf(" | %-26lld", pages);
  std::printf("\n");
  row("WARC written (MB, s)",
      [&](auto& f) { return text("%.0f MB in %.1f s", fig(f, "make", "bytes") / 1e6, fig(f, "make", "ms") / 1000); });
  row("a child doing nothing: peak MB", [&](auto& f) { return text("%.1f", mb(fig(f, "idle", "hwm_kb"))); });
  for (const auto& [step, label] :
       std::vector<std::pair<std::string, std::string>>{{"wacz", "WACZ: s, peak MB (at start)"},
                                                        {"hash", "hash list: s, peak MB (at start)"},
                                                        {"changes", "changes: s, peak MB (at start)"}}) {
    row(label.c_str(), [&](auto& f) {
      return text("%.2f s, %.1f MB (%.1f)", fig(f, step, "ms") / 1000, mb(fig(f, step, "hwm_kb")),
                  mb(fig(f, step, "start_kb")));
    });
  }
  row("per page: WACZ, hash, changes (ms)", [&](auto& f) {
    const double n = fig(f, "size", "pages");
    return text("%.3f, %.3f, %.3f", fig(f, "wacz", "ms") / n, fig(f, "hash", "ms") / n, fig(f, "changes", "ms") / n);
  });
  for (const auto& [lap, label] :
       std::vector<std::pair<std::string, std::string>>{{"log", "  changes: earlier log read"},
                                                        {"own_texts", "  changes: own WARC's texts"},
                                                        {"earlier_texts", "  changes: earlier WACZ's texts"},
                                                        {"compare", "  changes: pages compared"},
                                                        {"report", "  changes: record and report"}}) {
    row(label.c_str(), [&](auto& f) {
      return text("%.2f s, peak so far %.1f MB", fig(f, "changes", lap) / 1000, mb(fig(f, "changes", lap + "_hwm_kb")));
    });
  }
  row("WACZ size (MB)", [&](auto& f) { return text("%.0f", fig(f, "wacz", "bytes") / 1e6); });
  std::printf("load: %s\n", bench::uptime_text().c_str());
  return 0;
}
