#include "run_saving.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "ascii.h"
#include "hash_list.h"
#include "output_folder.h"
#include "reporter.h"
#include "run_changes.h"
#include "run_events.h"
#include "time_stamps.h"
#include "unique_fd.h"

namespace skimrook {

void record_page(RunContext& ctx, RunSetup& setup, PageResult page, long long depth, long long idx, long long total,
                 const std::string& page_url, std::vector<std::string> notes,
                 std::optional<PageCompleteness> completeness) {
  page.depth = depth;
  if (setup.archive && page.status == PageStatus::success && page.url_final) {
    WaczPage entry{*page.url_final, warc_now(), page.title.value_or(""), completeness};
    setup.archive->add_page(entry);
    setup.archive_page = std::move(entry);
  } else {
    setup.archive_page.reset();
  }
  setup.payload.pages.push_back(page);
  const std::string_view status = status_text(page.status);
  ctx.emit(PageEvent{std::move(page), std::move(completeness)});
  ctx.emit(ProgressEvent{static_cast<double>(idx) / static_cast<double>(total) * 100.0});
  ctx.log(ascii_upper(status) + ": " + page_url);
  for (auto& note : notes) {
    ctx.log(note);
    setup.payload.errors.push_back(std::move(note));
  }
}

void say_if_disk_full(RunContext& ctx, const RunSetup& setup, const std::exception& failure) {
  const auto* write = dynamic_cast<const FileWriteError*>(&failure);
  if (write == nullptr || !write->disk_full()) return;
  if (setup.disk_full_said->exchange(true)) return;
  ctx.log("No space left on the disk of " + write->folder().string() +
          ": the run goes on, and each page that cannot be written is an error.");
}

void say_not_written(RunContext& ctx, RunSetup& setup, std::string message, OwedFile file) {
  setup.not_written.push_back(file);
  ctx.log(std::move(message));
}

void save_progress(RunContext& ctx, RunSetup& setup, bool now) {
  // While the journal keeps each finished page, the whole log (which grows with the run) is
  // rewritten only now and then; without the journal it is the run's only record, after each page.
  const auto at = std::chrono::steady_clock::now();
  if (!now && setup.journal && setup.journal->is_open() && at - setup.log_saved_at < kProgressLogInterval) return;
  setup.log_saved_at = at;
  try {
    setup.log.save(setup.payload);
  } catch (const std::exception& e) {
    say_if_disk_full(ctx, setup, e);
    if (setup.progress_save_failed) return;
    setup.progress_save_failed = true;
    ctx.log(std::string("Cannot save the run log: ") + e.what());
  }
}

namespace {

namespace fs = std::filesystem;

// Every file the run wrote that is still in place, in the order the hash list gives them: the
// screenshots (a failed page's reserved file too), the downloads, the JSON log, the report, then
// `more` (the changes record, report and thumbnails, and the web archive).
std::vector<fs::path> files_written(const RunSetup& setup, const fs::path& log_path, const fs::path& report_path,
                                    const std::vector<fs::path>& more) {
  std::vector<fs::path> files;
  const auto add = [&files](const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) files.push_back(path);
  };
  for (const PageResult& page : setup.payload.pages) {
    if (!page.screenshot.empty()) add(page.screenshot);
  }
  for (const FileResult& file : setup.payload.files) {
    if (file.status == FileStatus::downloaded && file.saved_to) add(*file.saved_to);
  }
  add(log_path);
  add(report_path);
  for (const fs::path& path : more) add(path);
  for (const fs::path& path : setup.moved_aside) add(path);
  return files;
}

// Packages the run's web archive: "Web archive saved: <path>", or one line saying why not.
std::vector<fs::path> save_archive(RunContext& ctx, RunSetup& setup) {
  std::vector<fs::path> written;
  if (!setup.archive) return written;
  try {
    const fs::path wacz = setup.archive->package();
    ctx.emit(saved_event("Web archive saved: " + wacz.string(), {wacz}));
    written.push_back(wacz);
  } catch (const std::exception& e) {
    say_not_written(ctx, setup, std::string("Cannot save the web archive: ") + e.what(), OwedFile::kWebArchive);
  }
  setup.archive.reset();  // removes the archive's working files
  return written;
}

// The hash list of every file the run wrote, relative to the base directory: "Hash list saved:
// <path>", or one line saying why not. Returns the list's path when it was written.
std::optional<fs::path> save_hash_list(RunContext& ctx, RunSetup& setup, const std::vector<fs::path>& files) {
  try {
    const UniqueFd base(::open(setup.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) throw std::runtime_error("Cannot open " + setup.base.string() + ": " + std::strerror(errno));
    // A folder named by an absolute path may lie outside the base directory; the list names no path
    // outside it (it would show where the user keeps files), so such files are left out and counted.
    std::vector<std::string> relative;
    relative.reserve(files.size());
    size_t outside = 0;
    for (const fs::path& file : files) {
      const fs::path inside = file.lexically_relative(setup.base);
      if (inside.empty() || *inside.begin() == "..") {
        ++outside;
      } else {
        relative.push_back(inside.string());
      }
    }
    const std::string name =
        write_hash_list(*setup.open->logs, "run_" + setup.run_id + ".sha256", base.get(), relative);
    const fs::path path = setup.folders.logs / name;
    ctx.emit(saved_event("Hash list saved: " + path.string(), {path}));
    if (outside > 0) {
      ctx.log("The hash list leaves out " + std::to_string(outside) + " file(s) outside the Output Base Dir.");
    }
    return path;
  } catch (const std::exception& e) {
    say_not_written(ctx, setup, std::string("Cannot save the hash list: ") + e.what(), OwedFile::kHashList);
    return std::nullopt;
  }
}

}  // namespace

bool save_run(RunContext& ctx, RunSetup& setup) {
  const std::filesystem::path log_path = setup.log.path();
  const std::string report_name = "run_" + setup.run_id + ".html";
  const std::filesystem::path report_path = setup.folders.reports / report_name;
  try {
    setup.log.save(setup.payload);
  } catch (...) {
    setup.not_written.push_back(OwedFile::kJsonLog);
    throw;
  }
  try {
    save_html_report(*setup.open->reports, report_name, setup.payload);
  } catch (...) {
    setup.not_written.push_back(OwedFile::kReport);
    throw;
  }
  ctx.emit(saved_event("JSON log saved: " + log_path.string(), {log_path}));
  ctx.emit(report_saved_event(report_path));
  // After the log and the report, in this order: the changes since an earlier run (which reads
  // the pages' texts from the archive before it is packaged), the web archive, the hash list that
  // covers every file of the run, then the time stamps of that list. Nothing the list names is
  // written again.
  std::vector<fs::path> more = save_changes(ctx, setup);
  const std::vector<fs::path> archive = save_archive(ctx, setup);
  more.insert(more.end(), archive.begin(), archive.end());
  const std::optional<fs::path> hash_list =
      save_hash_list(ctx, setup, files_written(setup, log_path, report_path, more));
  if (hash_list) save_time_stamps(ctx, setup, *hash_list);
  const bool stopped = ctx.stop_flag.is_set();
  ctx.status(stopped ? std::string("Stopped.") : "Finished. Report: " + report_path.filename().string());
  ctx.emit(ProgressEvent{100.0});
  return stopped;
}

}  // namespace skimrook
