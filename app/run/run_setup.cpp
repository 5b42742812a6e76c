#include "run_setup.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "files.h"
#include "journal_file.h"
#include "local_time.h"
#include "run_journal.h"
#include "run_saving.h"
#include "utf8.h"
#include "utils.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// A run id whose log and report names are free: when run_<id>.json is already there (a run
// started within the same second), waits for the next second. The log's name is reserved with
// an empty file so that a run started at the same moment elsewhere cannot take it either.
std::pair<std::string, Reservation> take_run_id(const OutputFolder& logs, const OutputFolder& reports) {
  for (int tries = 0;; ++tries) {
    const std::string id = now_stamp();
    if (!reports.has("run_" + id + ".html")) {
      if (auto reserved = reserve_exact(logs, "run_" + id + ".json")) return {id, std::move(*reserved)};
    }
    if (tries > 600) throw std::runtime_error("Cannot find a free run id in " + logs.path().string());
    while (now_stamp() == id) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Moves aside, under the numbered names the no-overwrite rule gives a second file, what an
// interrupted run wrote at its end before it was cut short: its report, web archive, hash list and
// time stamps, so that the resumed run writes its own under the run's names and nothing is lost.
void move_aside_last_files(RunSetup& setup) {
  const OpenFolders& open = *setup.open;
  const auto aside = [&setup](const OutputFolder& folder, const std::string& name) {
    if (const auto moved = move_aside(folder, name)) setup.moved_aside.push_back(folder.path() / *moved);
  };
  aside(*open.reports, "run_" + setup.run_id + ".html");
  if (open.archives) {
    aside(*open.archives, "run_" + setup.run_id + ".wacz");
    if (!setup.moved_aside.empty() && setup.moved_aside.back().extension() == ".wacz") {
      setup.packaged_wacz = setup.moved_aside.back();
    }
  }
  const std::string hash_list = "run_" + setup.run_id + ".sha256";
  std::vector<std::string> stamps;
  std::error_code ec;
  for (fs::directory_iterator it(setup.folders.logs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The time stamps' names: run_<id>.sha256.tsr, run_<id>.sha256.<k>.tsr.
    if (!name.starts_with(hash_list + ".") || !name.ends_with(".tsr")) continue;
    const std::string middle = name.substr(hash_list.size() + 1, name.size() - hash_list.size() - 5);
    if (middle.empty() || middle.find_first_not_of("0123456789") == std::string::npos) stamps.push_back(name);
  }
  aside(*open.logs, hash_list);
  for (const std::string& name : stamps) aside(*open.logs, name);
}

// A resumed run's id, log and record, from the interrupted run's journal beside its log.
void resume_from_journal(RunContext& ctx, RunSetup& setup) {
  const fs::path log = fs::absolute(ctx.working_dir) / ctx.request.resume_log;
  Result<JournalState> resumable = resumable_run(log);
  if (!resumable.ok()) throw std::runtime_error("Cannot resume: " + resumable.error());
  auto state = std::make_shared<JournalState>(std::move(resumable).value());
  if (fs::weakly_canonical(log.parent_path()) != fs::weakly_canonical(setup.folders.logs)) {
    throw std::runtime_error("Cannot resume: " + log.string() + " is not in the run's logs folder " +
                             setup.folders.logs.string());
  }
  setup.run_id = state->run_id;
  setup.payload = make_run_record(state->run_id, state->started_at, state->settings);
  RunRecord& record = setup.payload;
  record.errors = state->start_errors;
  if (state->crawled) {
    record.crawl_log = state->crawl_log;
    record.errors.insert(record.errors.end(), state->crawl_errors.begin(), state->crawl_errors.end());
    setup.pages_found = static_cast<long long>(state->pages.size());
  }
  for (const FinishedPage& finished : state->finished) {
    record.pages.push_back(finished.page);
    record.files.insert(record.files.end(), finished.files.begin(), finished.files.end());
    record.errors.insert(record.errors.end(), finished.errors.begin(), finished.errors.end());
  }
  // Every file opened before the first one is moved, so that a failure moves nothing.
  Reservation own_log = hold_existing(*setup.open->logs, log.filename().string());
  JournalFile journal = JournalFile::reopen(*setup.open->logs, journal_path_of_log(log).filename().string());
  move_aside_last_files(setup);
  setup.log = RunLog(*setup.open->logs, std::move(own_log));
  setup.journal = std::make_shared<JournalFile>(std::move(journal));
  setup.journaled_errors = record.errors.size();
  setup.journaled_files = record.files.size();
  setup.resumed = std::move(state);
}

}  // namespace

fs::path base_directory(std::string_view typed, const fs::path& working_dir) {
  const fs::path wd = fs::absolute(working_dir);
  const fs::path joined = typed.empty() ? wd : wd / fs::path(std::string(typed));
  fs::path resolved = fs::weakly_canonical(joined);
  // weakly_canonical keeps a trailing separator of a path that does not exist yet.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

RunSetup prepare_run(RunContext& ctx) {
  RunSetup setup;
  const RunRequest& request = ctx.request;

  const fs::path base = base_directory(request.output_dir, ctx.working_dir);
  const OutputFolderNames names = ctx.cfg.with([](const Json& cfg) { return read_output_folder_names(cfg); });
  // An absolute folder name replaces the base; relative ones (even ../logs) stay as written.
  setup.folders = {base / names.screenshots, base / names.downloads, base / names.logs, base / names.reports, {}};
  ensure_dir(setup.folders.screenshots);
  ensure_dir(setup.folders.downloads);
  ensure_dir(setup.folders.logs);
  ensure_dir(setup.folders.reports);
  setup.base = base;
  setup.evidence = ctx.cfg.with([](const Json& cfg) { return read_evidence_settings(cfg); });
  if (setup.evidence.archive) setup.folders.archives = base / setup.evidence.archive_dir;
  setup.open = std::make_shared<OpenFolders>();
  OpenFolders& open = *setup.open;
  try {
    open.screenshots.emplace(setup.folders.screenshots);
  } catch (const std::exception& e) {
    open.screenshots_error = e.what();
  }
  try {
    open.downloads.emplace(setup.folders.downloads);
  } catch (const std::exception&) {
    // Each download then fails on its own, naming the folder.
  }
  // Without a safe logs or reports folder the run could not leave its record: refuse it now.
  open.logs.emplace(setup.folders.logs);
  open.reports.emplace(setup.folders.reports);
  // Without a safe archive folder the run goes on without its archive (see start_archive).
  if (setup.evidence.archive) {
    try {
      ensure_dir(setup.folders.archives);
      open.archives.emplace(setup.folders.archives);
    } catch (const std::exception& e) {
      open.archives_error = e.what();
    }
  }

  RunSettings settings;
  settings.url = trim(request.start_url);
  settings.tor_enabled = ctx.live.tor_enabled();
  settings.rotate_before_each_page = ctx.live.rotate_before_each_page();
  settings.follow_links = request.follow_links;
  settings.same_domain_only = ctx.live.same_domain_only();
  settings.download_files = ctx.live.download_files();
  settings.max_depth = request.max_depth.value();
  settings.max_pages = request.max_pages.value();

  if (settings.tor_enabled) setup.proxy_server = trim(request.socks_proxy);

  const long long viewport_width = request.viewport_width.value();
  const long long min_height = request.min_height.value();
  const long long max_height = request.max_height.value();
  const long long timeout_ms = request.timeout_ms.value();

  // The browser section with the window's fields in place of its own five keys, read once: the
  // fields by the Tcl rule above, the keys no field fills by the browser section's own rules. Its
  // values that cannot be read fail each capture that uses them.
  Json browser_section = ctx.cfg.with([](const Json& cfg) { return require_section(cfg, "browser"); });
  setup.user_agent = run_user_agent(request.user_agent, browser_section);
  browser_section["user_agent"] = setup.user_agent.empty() ? Json() : Json(setup.user_agent);
  browser_section["viewport_width"] = viewport_width;
  browser_section["min_height"] = min_height;
  browser_section["max_height"] = max_height;
  browser_section["timeout_ms"] = timeout_ms;
  setup.browser = parse_browser_options(browser_section);
  setup.browser_section = browser_section;
  setup.timeout_ms = timeout_ms;
  setup.limits = ctx.cfg.with([](const Json& cfg) { return read_limits(cfg); });

  if (!request.resume_log.empty()) {
    resume_from_journal(ctx, setup);
    return setup;
  }
  // Last, since it leaves a file: nothing before it may fail once the name is taken.
  auto [run_id, reserved] = take_run_id(*open.logs, *open.reports);
  setup.run_id = run_id;
  setup.payload = make_run_record(setup.run_id, now_iso_local(), settings);
  setup.log = RunLog(*open.logs, std::move(reserved));
  setup.journal = std::make_shared<JournalFile>(JournalFile::create(*open.logs, "run_" + run_id + ".journal"));
  return setup;
}

void start_archive(RunContext& ctx, RunSetup& setup) {
  if (!setup.evidence.archive) return;
  // An archive asked for and not kept is a file the run owes and cannot write (its end says so).
  if (!setup.open->archives) {
    say_not_written(ctx, setup, "Cannot record the web archive: " + setup.open->archives_error, OwedFile::kWebArchive);
    return;
  }
  if (setup.resumed) {
    // The interrupted run's working WARC, cut back to the end of its last finished page.
    const std::optional<long long> end = setup.resumed->warc_end();
    if (!end) {
      say_not_written(ctx, setup, "Cannot go on with the web archive: the interrupted run kept none.",
                      OwedFile::kWebArchive);
      return;
    }
    std::vector<WaczPage> pages;
    for (const FinishedPage& finished : setup.resumed->finished) {
      if (finished.archive_page) pages.push_back(*finished.archive_page);
    }
    try {
      setup.archive = std::make_shared<RunArchive>(*setup.open->archives, setup.evidence, setup.run_id, *end,
                                                   std::move(pages), setup.packaged_wacz);
    } catch (const std::exception& e) {
      say_not_written(ctx, setup, std::string("Cannot go on with the web archive: ") + e.what(), OwedFile::kWebArchive);
    }
    return;
  }
  try {
    setup.archive = std::make_shared<RunArchive>(*setup.open->archives, setup.evidence, setup.run_id,
                                                 to_json(setup.payload.settings), setup.payload.settings.tor_enabled);
  } catch (const std::exception& e) {
    say_not_written(ctx, setup, std::string("Cannot record the web archive: ") + e.what(), OwedFile::kWebArchive);
  }
}

}  // namespace skimrook
