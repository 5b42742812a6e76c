#pragma once
// What changed between an earlier run and this one: the earlier run's log read back and chosen,
// the pages of both matched by the URL they asked for, and each matched page compared.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_record.h"
#include "screenshot_diff.h"
#include "warc_reader.h"

namespace skimrook {

// How many added and removed lines of a page the comparison keeps to show; the counts cover all.
inline constexpr std::size_t kShownTextLines = 50;

// The key two runs' pages are matched by: the URL normalised as the crawl does, with its query
// kept (two queries are two pages); the URL as it stands when it cannot be parsed.
[[nodiscard]] std::string page_key(std::string_view url);

// A run's JSON log read back: nullopt when the file cannot be read or is not a run log (a run id,
// a settings object with its url, pages that each read as a page record, errors as texts).
[[nodiscard]] std::optional<RunRecord> read_run_log(const std::filesystem::path& path);

// Whether a run's record can be compared with: it was not stopped (no "Run stopped by user." among
// its errors, no page stopped) and at least one of its pages was captured.
[[nodiscard]] bool comparable_run(const RunRecord& record);

// An earlier run's log, as chosen.
struct EarlierRun {
  std::filesystem::path log;
  RunRecord record;
};

// The earlier run in the logs folder `logs_dir`: of the files named exactly run_<id>.json (the
// run `own_run_id` left out), the one with the greatest id whose settings.url has the same
// page_key as `start_url`, that is comparable_run, and whose hash list run_<id>.sha256 is there
// (the hash list is the last file a run writes before its time stamps, so a run still being
// written is never taken). Run ids are local times written "%Y-%m-%d_%H%M%S" (now_stamp), whose
// text order is their time order; the greatest id is the newest run. nullopt when none fits or
// the folder cannot be read.
[[nodiscard]] std::optional<EarlierRun> find_earlier_run(const std::filesystem::path& logs_dir,
                                                         std::string_view own_run_id, std::string_view start_url);

// Each page's rendered text by page_key of the URL it asked for, as the run's archive holds it.
using PageTexts = std::map<std::string, std::string>;

// A scan's sink that gathers the texts of the pages' provenance records (WARC metadata records
// of JSON holding url_requested and text; a null text is left out) into `texts`.
[[nodiscard]] WarcBlockSink page_text_sink(PageTexts& texts);

// The texts of the web archive (WACZ) at `wacz`; nullopt when it is missing, cannot be read, or
// holds a WARC that is not whole.
[[nodiscard]] std::optional<PageTexts> texts_from_wacz(const std::filesystem::path& wacz);

// A page of one run only, with its screenshot (empty when it has none).
struct PageLink {
  std::string url;
  std::string screenshot;
  friend bool operator==(const PageLink&, const PageLink&) = default;
};

// One page that changed. `what` names what differs, in this order: "status", "url_final",
// "title", "text", "screenshot".
struct PageChange {
  std::string url;  // as the later run asked for it
  std::vector<std::string> what;
  std::optional<double> changed_fraction;  // null: the screenshots were not compared
  std::vector<PixelRect> regions;          // in the later screenshot's pixels
  std::optional<long long> text_added;     // null: the texts were not compared
  std::optional<long long> text_removed;
  std::vector<std::string> lines_added;  // the first kShownTextLines of them
  std::vector<std::string> lines_removed;
  // For the report: the two captures as recorded.
  PageResult before;
  PageResult after;
};

struct RunChanges {
  std::string run_id;
  std::string compared_with;
  std::vector<PageLink> added;    // in the later run's order
  std::vector<PageLink> removed;  // in the earlier run's order
  std::vector<PageChange> changed;
  long long unchanged = 0;
};

// The texts each run's archive holds; nullopt: the run kept no archive (or it cannot be read),
// and texts are not compared.
struct RunTexts {
  std::optional<PageTexts> before;
  std::optional<PageTexts> after;
};

// Compares the run `after` with the earlier run `before`. Pages are matched by page_key of
// url_requested (a page asked for twice counts once, as first recorded). A page that failed in
// either run, or whose earlier screenshot is gone, is compared on status and final URL only;
// otherwise also on title, text (when both archives hold one for it) and screenshot.
//
// What is the same costs next to nothing: two screenshots of the same bytes (the same size, then
// the same SHA-256) that read as a PNG's header are the same picture, with a changed share of 0
// and no region, and are never decoded; equal texts are not diffed. The pages left are compared
// on `threads` threads side by side (0: one for each core the process may run on,
// `usable_cores`); the result is the same, in the same order, however many there are.
[[nodiscard]] RunChanges compare_runs(const RunRecord& before, const RunRecord& after, const RunTexts& texts,
                                      const ScreenshotDiffSettings& settings = {}, unsigned threads = 0);

}  // namespace skimrook
