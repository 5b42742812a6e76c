#pragma once
// The run's set-up: the output folders, the run id and the record that the run builds, worked
// out once before the run sends any event.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_options.h"
#include "journal_file.h"
#include "output_folder.h"
#include "reporter.h"
#include "run_archive.h"
#include "run_context.h"
#include "run_events.h"
#include "run_record.h"
#include "run_request.h"

namespace skimrook {

// Where the run's four kinds of file go.
struct Folders {
  std::filesystem::path screenshots;
  std::filesystem::path downloads;
  std::filesystem::path logs;
  std::filesystem::path reports;
  std::filesystem::path archives;  // empty when the run keeps no archive
};

// The output folders opened once at the start of the run; every file is made relative to them.
// A screenshots or downloads folder that cannot be used fails each write into it, with the reason.
struct OpenFolders {
  std::optional<OutputFolder> screenshots;
  std::string screenshots_error;
  std::optional<OutputFolder> downloads;
  std::optional<OutputFolder> logs;
  std::optional<OutputFolder> reports;
  std::optional<OutputFolder> archives;
  std::string archives_error;  // why the archive folder cannot be used
};

// The run's JSON log, rewritten whole after the crawl, now and then while the pages are captured
// (the journal keeps each finished page at once, see run_journal.h) and at the end. Each version
// replaces only the file this run reserved or wrote before.
class RunLog {
 public:
  RunLog(const OutputFolder& folder, Reservation reserved) : folder_(&folder), own_(std::move(reserved)) {}
  RunLog() = default;

  [[nodiscard]] std::filesystem::path path() const { return folder_->path() / own_.name; }

  // Writes `payload` as the log; throws std::runtime_error when the file cannot be written.
  void save(const RunRecord& payload) { own_ = save_json_log(*folder_, own_, payload); }

 private:
  const OutputFolder* folder_ = nullptr;
  Reservation own_;
};

struct JournalState;

// Everything the set-up works out before the run's guarded section, and the record that the
// stages fill in.
struct RunSetup {
  std::string run_id;
  Folders folders;
  RunRecord payload;
  std::optional<std::string> proxy_server;
  BrowserOptions browser;  // the browser section with the window's fields in place
  Json browser_section;    // that section as the configuration holds it (what a shared run publishes)
  std::string user_agent;
  long long timeout_ms = 0;
  RunLimits limits;
  std::shared_ptr<OpenFolders> open;  // shared: RunSetup is moved, the log holds a folder
  RunLog log;
  bool progress_save_failed = false;
  std::chrono::steady_clock::time_point log_saved_at;  // when the log was last written
  // The run's journal (run_journal.h); not open once a line could not be written.
  std::shared_ptr<JournalFile> journal;
  std::size_t journaled_errors = 0;  // the record's errors already in the journal
  std::size_t journaled_files = 0;   // the record's files already in the journal
  // The archive's page-list entry of the page recorded last, for its journal line.
  std::optional<WaczPage> archive_page;
  // A resumed run: what the interrupted run's journal held; null for a new run.
  std::shared_ptr<const JournalState> resumed;
  // The interrupted run's files moved aside before the resumed run writes its own (see
  // prepare_run); the hash list names them too.
  std::vector<std::filesystem::path> moved_aside;
  // Among them, the interrupted run's web archive package, when it was written (a stopped run's).
  std::filesystem::path packaged_wacz;
  // Whether the Live Log has said that an output folder's disk is full (it says so once).
  std::shared_ptr<std::atomic<bool>> disk_full_said = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path base;  // Output Base Dir, resolved
  EvidenceSettings evidence;
  // The run's web archive while it records; none when evidence.archive is off or it could not
  // be started (see start_archive).
  std::shared_ptr<RunArchive> archive;
  // For the run's end event: the pages the crawl found, and the files the run owed and could not
  // write (see say_not_written).
  long long pages_found = 0;
  std::vector<OwedFile> not_written;
};

// Set-up steps, in this order: the base directory, the four folders (made and opened), the four
// live boxes and the window's numbers for the record, the proxy, the browser settings, the run's
// bounds, and last the run id with its log's name reserved and its journal made. A resumed run
// (RunRequest::resume_log) takes its id, log and record from the interrupted run's journal, goes
// on with that journal, and moves aside the report, web archive, hash list and time stamps the
// interrupted run may have written, so that its own take their names. A window field or a configuration key
// that cannot be read fails the set-up at the step that uses it. Throws (std::runtime_error or a
// filesystem error) when a step fails; before the run id is taken no file but the folders is made.
[[nodiscard]] RunSetup prepare_run(RunContext& ctx);

// The Output Base Dir exactly as typed (no trimming, no "~" expansion), absolute against
// `working_dir`, with symbolic links and "." / ".." resolved.
[[nodiscard]] std::filesystem::path base_directory(std::string_view typed, const std::filesystem::path& working_dir);

// Starts the run's web archive when evidence.archive is on: its WARC, with the run's settings in
// its first record. A failure is one Live Log line, and the run goes on without an archive.
void start_archive(RunContext& ctx, RunSetup& setup);

}  // namespace skimrook
