#include "run_setup.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "files.h"
#include "local_time.h"
#include "utf8.h"
#include "utils.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// Output Base Dir exactly as typed (no trimming, no "~" expansion), absolute against the working
// directory, with symbolic links and "." / ".." resolved.
fs::path base_directory(std::string_view typed, const fs::path& working_dir) {
  const fs::path wd = fs::absolute(working_dir);
  const fs::path joined = typed.empty() ? wd : wd / fs::path(std::string(typed));
  fs::path resolved = fs::weakly_canonical(joined);
  // weakly_canonical keeps a trailing separator of a path that does not exist yet.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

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

}  // namespace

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
  setup.timeout_ms = timeout_ms;
  setup.limits = ctx.cfg.with([](const Json& cfg) { return read_limits(cfg); });

  // Last, since it leaves a file: nothing before it may fail once the name is taken.
  auto [run_id, reserved] = take_run_id(*open.logs, *open.reports);
  setup.run_id = run_id;
  setup.payload = make_run_record(setup.run_id, now_iso_local(), settings);
  setup.log = RunLog(*open.logs, std::move(reserved));
  return setup;
}

void start_archive(RunContext& ctx, RunSetup& setup) {
  if (!setup.evidence.archive) return;
  if (!setup.open->archives) {
    ctx.log("Cannot record the web archive: " + setup.open->archives_error);
    return;
  }
  try {
    setup.archive = std::make_shared<RunArchive>(*setup.open->archives, setup.evidence, setup.run_id,
                                                 to_json(setup.payload.settings), setup.payload.settings.tor_enabled);
  } catch (const std::exception& e) {
    ctx.log(std::string("Cannot record the web archive: ") + e.what());
  }
}

}  // namespace skimrook
