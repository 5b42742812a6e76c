#pragma once
// The end-of-run comparison with an earlier run of the same start URL: what pages were added,
// removed and changed, written as the run's changes record and changes report.

#include <filesystem>
#include <vector>

#include "run_context.h"
#include "run_setup.h"

namespace skimrook {

// Compares the run with its earlier run and writes logs/run_<id>.changes.json,
// reports/run_<id>.changes.html and the report's thumbnails in reports/run_<id>.changes/, then
// logs "Changes since run <id>: N added, N removed, N changed" and the saved files' line. The
// earlier run is the request's compare_with (relative to the working folder) when it is set, else
// the newest fitting run of the same logs folder (find_earlier_run). Does nothing and logs
// nothing when changes.compare is off, when the run captured no page, or when there is no earlier
// run. A failure is one Live Log line ("Cannot save the changes report: <why>") and leaves no
// file. Returns the files written, for the hash list. Runs on the run's worker thread, before the
// web archive is packaged (it reads the run's own archive for the pages' texts).
[[nodiscard]] std::vector<std::filesystem::path> save_changes(RunContext& ctx, RunSetup& setup);

}  // namespace skimrook
