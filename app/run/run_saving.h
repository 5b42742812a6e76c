#pragma once
// Recording and saving: each captured page into the record and out to the window, the record
// written as the run's JSON log after the crawl and now and then after the pages (the journal,
// run_journal.h, keeps each finished page at once), and at the end the log, the HTML report and
// the run's last events.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "page_completeness.h"
#include "run_context.h"
#include "run_record.h"
#include "run_setup.h"

namespace skimrook {

// Puts a captured (or stopped) page into the record and shows it: the page event, the progress
// (page idx of total) and the page's log line ("OK: <url>"). `notes`, what the capture got past
// (a cut picture, stopped scripts, the browser's error page, a page that may be incomplete),
// follow as log lines and record errors, so that the picture's difference from the page is not
// silent. `completeness`, a captured page's verdict, goes out with the page event and into the
// archive's list of pages.
void record_page(RunContext& ctx, RunSetup& setup, PageResult page, long long depth, long long idx, long long total,
                 const std::string& page_url, std::vector<std::string> notes,
                 std::optional<PageCompleteness> completeness = std::nullopt);

// When `failure` is a write into an output folder that failed for want of space, says so in the
// Live Log, naming the folder, once in the run however many writes fail after it: "No space left
// on the disk of <folder>: the run goes on, and each page that cannot be written is an error."
// Other failures are left to the caller. Thread-safe (captures side by side call it).
void say_if_disk_full(RunContext& ctx, const RunSetup& setup, const std::exception& failure);

// How long at least between two writes of the log while the pages are captured.
inline constexpr std::chrono::seconds kProgressLogInterval{5};

// Writes the record so far as the run's log: at once when `now`, else only when the journal is not
// kept or the log was last written kProgressLogInterval ago or more. A failure here is told once in
// the Live Log and otherwise left to the final write, which reports it.
void save_progress(RunContext& ctx, RunSetup& setup, bool now = false);

// One Live Log line saying that the owed file `file` could not be written (`message` as it
// stands), the file noted in setup.not_written for the run's end event. Worker thread.
void say_not_written(RunContext& ctx, RunSetup& setup, std::string message, OwedFile file);

// The run's end: writes the JSON log and the HTML report, then tells the window where they are,
// sets the status ("Stopped." or "Finished. Report: <name>") and the progress to 100. Returns
// whether the run ended stopped (its status "Stopped."). Throws std::runtime_error when the log or
// the report cannot be written (noted in setup.not_written); the events after it are then not sent.
bool save_run(RunContext& ctx, RunSetup& setup);

}  // namespace skimrook
