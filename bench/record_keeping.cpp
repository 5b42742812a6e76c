// What keeping a run's record costs per page, at a run's page counts: the JSON log rewritten whole
// (as after each page before the journal) against one page's line appended to the journal and
// flushed to the disk (fdatasync), as each finished page now costs. The pages are records as a
// capture leaves them, with a crawl entry each. Prints the median of several tries for each count.
// The folder is the first argument (default: a fresh one under the temporary folder), so that the
// disk measured can be chosen.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "journal_file.h"
#include "output_folder.h"
#include "reporter.h"
#include "run_record.h"

using namespace skimrook;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

PageResult page_of(int i) {
  PageResult page = make_page_result("https://example.org/section/page-" + std::to_string(i),
                                     "/home/user/records/screenshots/" + std::to_string(i) + "_example.org_page.png");
  page.url_final = page.url_requested;
  page.title = "A page of the example site, number " + std::to_string(i);
  page.page_height = 4800;
  page.status = PageStatus::success;
  page.elapsed_ms = 3200;
  page.depth = 2;
  return page;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("bench_record_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const OutputFolder folder(dir);
  std::printf("%8s  %18s  %22s\n", "pages", "log rewrite (ms)", "journal line (ms)");
  for (const int count : {100, 1000, 10000}) {
    RunRecord record = make_run_record("bench", "2026-01-01T00:00:00", RunSettings{});
    for (int i = 0; i < count; ++i) {
      record.pages.push_back(page_of(i));
      record.crawl_log.push_back(make_crawl_fetched(record.pages.back().url_requested,
                                                    record.pages.back().url_requested, 2, 200, "text/html"));
    }
    const std::string log_name = "run_" + std::to_string(count) + ".json";
    Reservation own = *reserve_exact(folder, log_name);
    std::vector<double> rewrite;
    for (int k = 0; k < 7; ++k) {
      const auto start = Clock::now();
      own = save_json_log(folder, own, record);
      rewrite.push_back(ms_since(start));
    }
    JournalFile journal = JournalFile::create(folder, "run_" + std::to_string(count) + ".journal");
    std::vector<double> line;
    for (int k = 0; k < 21; ++k) {
      Json entry = Json::object();
      entry["journal"] = "page";
      entry["number"] = count + k;
      entry["page"] = to_json(page_of(count + k));
      entry["files"] = Json::array();
      entry["errors"] = Json::array();
      entry["warc_end"] = 123456789;
      const auto start = Clock::now();
      journal.append(entry);
      line.push_back(ms_since(start));
    }
    std::printf("%8d  %18.2f  %22.2f\n", count, median(rewrite), median(line));
  }
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
