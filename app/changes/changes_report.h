#pragma once
// The record and the report of what changed since an earlier run: run_<id>.changes.json in the
// logs folder, run_<id>.changes.html in the reports folder, and the report's thumbnails in the
// folder run_<id>.changes beside it.

#include <filesystem>
#include <string>
#include <vector>

#include "json_style.h"
#include "output_folder.h"
#include "run_comparison.h"

namespace skimrook {

// Thumbnails are this wide, or as wide as the screenshot when it is narrower.
inline constexpr int kChangesThumbnailWidth = 480;

// The record, keys in this order: run_id, compared_with, added and removed (the URLs asked for),
// changed (each: url, what, changed_fraction, regions as [x, y, width, height], text_added,
// text_removed; null where not compared), unchanged (a count).
[[nodiscard]] Json to_json(const RunChanges& changes);

// The two thumbnails of a changed page, as names relative to the report's folder; empty when the
// picture could not be shown.
struct ChangeThumbnails {
  std::string before;
  std::string after;
};

// The whole HTML document, in the reports' style: the counts, each changed page with what
// changed, its thumbnails (`thumbnails[i]` for changes.changed[i]) and the lines of text removed
// and added, then the added and removed pages with links to their screenshots, named relative to
// `report_dir` where they can be. Everything a page supplied is escaped. The thumbnails load
// lazily and decode asynchronously, each with the size its PNG's header states when the file
// (in `report_dir`) reads as a PNG.
[[nodiscard]] std::string build_changes_html(const RunChanges& changes, const std::vector<ChangeThumbnails>& thumbnails,
                                             const std::filesystem::path& report_dir);

// What save_changes_report wrote.
struct ChangesFiles {
  std::filesystem::path json;
  std::filesystem::path html;
  std::vector<std::filesystem::path> thumbnails;
};

// Writes the thumbnails, then the record into `logs`, then the report into `reports`, each under
// a temporary name first and never over an existing file. Throws std::runtime_error when
// anything cannot be written, after removing whatever it had written; a screenshot that cannot
// be read only goes without its thumbnail.
[[nodiscard]] ChangesFiles save_changes_report(const OutputFolder& logs, const OutputFolder& reports,
                                               const RunChanges& changes);

}  // namespace skimrook
