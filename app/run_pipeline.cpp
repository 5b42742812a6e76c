#include "run_pipeline.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "crawler.h"
#include "download_scrape.h"
#include "output_folder.h"
#include "reporter.h"
#include "run_record.h"
#include "tor_utils.h"
#include "utils.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStoppedByUser = "Run stopped by user.";
constexpr const char* kNoPages = "No pages were discovered from the starting URL.";

Json log_event(std::string message) { return Json{{"type", "log"}, {"message", std::move(message)}}; }
Json status_event(std::string message) { return Json{{"type", "status"}, {"message", std::move(message)}}; }
Json progress_event(double value) { return Json{{"type", "progress"}, {"value", value}}; }
Json page_event(const PageResult& page) { return Json{{"type", "page"}, {"page", page}}; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// "001", "002", ... "999", "1000": the page's place in the list, at least three digits.
std::string page_number(long long idx) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03lld", idx);
  return buf;
}

// The JSON rule of truth for a configuration value: null, false, zero and empty count as false.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // arrays and objects
}

const Json& require_section(const Json& cfg, const char* section) {
  if (!cfg.is_object() || !cfg.contains(section) || !cfg[section].is_object()) {
    throw std::runtime_error(std::string("configuration section ") + section + " is missing");
  }
  return cfg[section];
}

std::string require_text(const Json& cfg, const char* section, const char* key) {
  const Json& sec = require_section(cfg, section);
  if (!sec.contains(key)) {
    throw std::runtime_error(std::string("configuration key ") + section + "." + key + " is missing");
  }
  if (!sec[key].is_string()) {
    throw std::runtime_error(std::string("configuration key ") + section + "." + key + " is not text");
  }
  return sec[key].get<std::string>();
}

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

struct Folders {
  fs::path screenshots;
  fs::path downloads;
  fs::path logs;
  fs::path reports;
};

// The output folders opened once at the start of the run; every file is made relative to them.
// A screenshots or downloads folder that cannot be used fails each write into it, with the reason.
struct OpenFolders {
  std::optional<OutputFolder> screenshots;
  std::string screenshots_error;
  std::optional<OutputFolder> downloads;
  std::optional<OutputFolder> logs;
  std::optional<OutputFolder> reports;
};

// The bounds that a hostile site must not be able to push the run past. Settings of the file
// only; an absent key takes the default.
struct RunLimits {
  CrawlLimits crawl;
  long long max_file_bytes = kDefaultMaxFileBytes;
  long long transfer_timeout_ms = 300000;
};

// The whole-number value of cfg[section][key], or `fallback` when the key is absent.
long long whole_setting(const Json& cfg, const char* section, const char* key, long long fallback) {
  if (!cfg.is_object() || !cfg.contains(section) || !cfg[section].is_object() || !cfg[section].contains(key)) {
    return fallback;
  }
  const Json& value = cfg[section][key];
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  throw std::runtime_error(std::string("configuration key ") + section + "." + key + " is not a whole number");
}

RunLimits read_limits(const Json& cfg) {
  RunLimits limits;
  limits.crawl.max_body_bytes = whole_setting(cfg, "crawl", "max_body_bytes", kDefaultMaxBodyBytes);
  limits.crawl.max_links_per_page = whole_setting(cfg, "crawl", "max_links_per_page", kDefaultMaxLinksPerPage);
  limits.crawl.max_attempts = whole_setting(cfg, "crawl", "max_attempts", -1);
  limits.transfer_timeout_ms = whole_setting(cfg, "crawl", "transfer_timeout_ms", limits.transfer_timeout_ms);
  limits.max_file_bytes = whole_setting(cfg, "downloads", "max_file_bytes", kDefaultMaxFileBytes);
  return limits;
}

// The run's JSON log, rewritten whole after each step so that a crash loses at most the page in
// progress. Each version replaces only the file this run reserved or wrote before.
class RunLog {
 public:
  RunLog(const OutputFolder& folder, Reservation reserved) : folder_(&folder), own_(std::move(reserved)) {}
  RunLog() = default;

  [[nodiscard]] fs::path path() const { return folder_->path() / own_.name; }

  void save(const RunRecord& payload) {
    PendingFile file(*folder_, own_.name);
    file.write(dump_json(payload));
    own_ = file.place_over(own_.name, own_.id);
  }

 private:
  const OutputFolder* folder_ = nullptr;
  Reservation own_;
};

// Everything the setup works out before the guarded section.
struct RunSetup {
  std::string run_id;
  Folders folders;
  RunRecord payload;
  std::optional<std::string> proxy_server;
  BrowserSettings browser_cfg;
  std::string user_agent;
  long long timeout_ms = 0;
  RunLimits limits;
  std::shared_ptr<OpenFolders> open;  // shared: RunSetup is moved, the log holds a folder
  RunLog log;
  bool progress_save_failed = false;
};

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

// Setup steps: run id, base directory, the four folders, the record, the proxy and the browser
// settings. Field reads follow the order in which the window's settings are listed.
RunSetup prepare_run(RunContext& ctx) {
  RunSetup setup;

  const fs::path base = base_directory(ctx.fields.text("output_dir_var"), ctx.working_dir);
  const auto folder_names = ctx.cfg.with([](const Json& cfg) {
    return std::array<std::string, 4>{
        require_text(cfg, "output", "screenshot_dir"), require_text(cfg, "downloads", "save_dir"),
        require_text(cfg, "output", "log_dir"), require_text(cfg, "output", "report_dir")};
  });
  // An absolute folder name replaces the base; relative ones (even ../logs) stay as written.
  setup.folders = {base / folder_names[0], base / folder_names[1], base / folder_names[2], base / folder_names[3]};
  ensure_dir(setup.folders.screenshots);
  ensure_dir(setup.folders.downloads);
  ensure_dir(setup.folders.logs);
  ensure_dir(setup.folders.reports);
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

  RunSettings settings;
  settings.url = trim(ctx.fields.text("url_var"));
  settings.tor_enabled = ctx.fields.boolean("proxy_enabled_var");
  settings.rotate_before_each_page = ctx.fields.boolean("rotate_var");
  settings.follow_links = ctx.fields.boolean("follow_links_var");
  settings.same_domain_only = ctx.fields.boolean("same_domain_var");
  settings.download_files = ctx.fields.boolean("downloads_var");
  settings.max_depth = ctx.fields.whole("max_depth_var");
  settings.max_pages = ctx.fields.whole("max_pages_var");

  if (ctx.fields.boolean("proxy_enabled_var")) setup.proxy_server = trim(ctx.fields.text("proxy_var"));

  const std::string typed_agent = trim(ctx.fields.text("ua_var"));
  const long long viewport_width = ctx.fields.whole("width_var");
  const long long min_height = ctx.fields.whole("min_height_var");
  const long long max_height = ctx.fields.whole("max_height_var");
  const long long timeout_ms = ctx.fields.whole("timeout_var");

  setup.browser_cfg = ctx.cfg.with([](const Json& cfg) { return require_section(cfg, "browser"); });
  if (typed_agent.empty()) {
    const Json* stored = setup.browser_cfg.contains("user_agent") ? &setup.browser_cfg["user_agent"] : nullptr;
    if (stored != nullptr && !stored->is_null() && !stored->is_string()) {
      throw std::runtime_error("configuration key browser.user_agent is not text");
    }
    setup.user_agent = stored != nullptr && stored->is_string() ? stored->get<std::string>() : std::string();
  } else {
    setup.user_agent = typed_agent;
  }
  setup.browser_cfg["user_agent"] = setup.user_agent;
  setup.browser_cfg["viewport_width"] = viewport_width;
  setup.browser_cfg["min_height"] = min_height;
  setup.browser_cfg["max_height"] = max_height;
  setup.browser_cfg["timeout_ms"] = timeout_ms;
  setup.timeout_ms = timeout_ms;
  setup.limits = ctx.cfg.with([](const Json& cfg) { return read_limits(cfg); });

  // Last, since it leaves a file: nothing before it may fail once the name is taken.
  auto [run_id, reserved] = take_run_id(*open.logs, *open.reports);
  setup.run_id = run_id;
  setup.payload = make_run_record(setup.run_id, now_iso_local(), settings);
  setup.log = RunLog(*open.logs, std::move(reserved));
  return setup;
}

// The rotation point before each page: both boxes read live, then the three control fields.
// A Control Port that is not a whole number throws and so ends the guarded section.
void rotate_if_asked(RunContext& ctx) {
  if (!ctx.fields.boolean("rotate_var")) return;
  if (!ctx.fields.boolean("proxy_enabled_var")) return;
  const std::string host = trim(ctx.fields.text("control_host_var"));
  const long long port = ctx.fields.whole("control_port_var");
  const std::string password = ctx.fields.text("password_var");
  auto [ok, message] = rotate_tor_identity(host, port, password);
  (void)ok;  // a failed rotation is logged and the page is captured all the same
  ctx.log_queue.put(log_event(std::move(message)));
}

// Writes the record so far as the run's log; a failure here is told once in the Live Log and
// otherwise left to the final write, which reports it.
void save_progress(RunContext& ctx, RunSetup& setup) {
  try {
    setup.log.save(setup.payload);
  } catch (const std::exception& e) {
    if (setup.progress_save_failed) return;
    setup.progress_save_failed = true;
    ctx.log_queue.put(log_event(std::string("Cannot save the run log: ") + e.what()));
  }
}

// One page's capture into a name reserved for it beforehand, so that no later run can take the
// name and the record never points at another run's picture (a failed page keeps its empty file).
PageResult capture_page(RunContext& ctx, RunSetup& setup, const std::string& page_url, const std::string& name) {
  const OpenFolders& open = *setup.open;
  std::string planned = (setup.folders.screenshots / name).string();
  std::string failure = open.screenshots_error;
  std::optional<Reservation> reserved;
  if (open.screenshots) {
    try {
      reserved = reserve_name(*open.screenshots, name);
      planned = (setup.folders.screenshots / reserved->name).string();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!reserved) {
    PageResult page = make_page_result(page_url, planned);
    page["elapsed_ms"] = 0;
    page["error"] = failure;
    return page;
  }
  const auto deliver = [&](const fs::path& png) {
    PendingFile file(*open.screenshots, reserved->name);
    file.copy_from(png);
    (void)file.place_over(reserved->name, reserved->id);
  };
  return capture_with_stop(ctx.capture_executable, page_url, planned, setup.proxy_server, setup.browser_cfg,
                           ctx.stop_flag, ctx.active_capture_process, deliver);
}

// Steps 6 to 12: crawl, capture each page, rotate and scrape as asked. Throws on any failure.
void run_guarded(RunContext& ctx, RunSetup& setup) {
  ctx.log_queue.put(log_event("Preparing crawl queue..."));

  const double timeout_s = std::max(5.0, static_cast<double>(setup.timeout_ms) / 1000.0);
  const double transfer_s = static_cast<double>(std::max(0LL, setup.limits.transfer_timeout_ms)) / 1000.0;
  std::shared_ptr<HttpClient> client = build_http_client(setup.proxy_server, timeout_s, setup.user_agent, transfer_s);
  ctx.active_client.put(client);

  const std::string start_url = trim(ctx.fields.text("url_var"));
  const bool follow_links = ctx.fields.boolean("follow_links_var");
  const long long max_depth = ctx.fields.whole("max_depth_var");
  const bool same_domain_only = ctx.fields.boolean("same_domain_var");
  const long long max_pages = ctx.fields.whole("max_pages_var");
  const bool query_variants = ctx.cfg.with([](const Json& cfg) {
    if (!cfg.is_object() || !cfg.contains("crawl") || !cfg["crawl"].is_object()) return false;
    const Json& crawl = cfg["crawl"];
    return crawl.contains("include_querystring_variants") && truthy(crawl["include_querystring_variants"]);
  });

  CrawlResult crawl = crawl_urls(start_url, *client, follow_links, max_depth, same_domain_only, query_variants,
                                 max_pages, setup.limits.crawl);
  setup.payload["crawl_log"] = Json::array();
  for (auto& entry : crawl.crawl_log) setup.payload["crawl_log"].push_back(std::move(entry));
  for (const std::string& notice : crawl.notices) {
    setup.payload["errors"].push_back(notice);
    ctx.log_queue.put(log_event(notice));
  }
  if (crawl.pages.empty()) throw std::runtime_error(kNoPages);
  save_progress(ctx, setup);
  const auto total = static_cast<long long>(crawl.pages.size());
  ctx.log_queue.put(log_event("Discovered " + std::to_string(total) + " page(s) for capture."));

  long long idx = 0;
  for (const auto& [page_url, depth] : crawl.pages) {
    ++idx;
    if (ctx.stop_flag.is_set()) {
      setup.payload["errors"].push_back(kStoppedByUser);
      break;
    }
    ctx.log_queue.put(status_event("Capturing " + std::to_string(idx) + "/" + std::to_string(total) + ": " + page_url));
    rotate_if_asked(ctx);

    PageResult page = capture_page(ctx, setup, page_url, page_number(idx) + "_" + url_to_filename(page_url));
    page["depth"] = depth;
    setup.payload["pages"].push_back(page);

    const std::string status =
        page.contains("status") && page["status"].is_string() ? page["status"].get<std::string>() : std::string();
    ctx.log_queue.put(page_event(page));
    ctx.log_queue.put(progress_event(static_cast<double>(idx) / static_cast<double>(total) * 100.0));
    ctx.log_queue.put(log_event(ascii_upper(status) + ": " + page_url));

    if (ctx.stop_flag.is_set()) {
      setup.payload["errors"].push_back(kStoppedByUser);
      break;
    }
    if (ctx.fields.boolean("downloads_var")) {
      const OpenFolders& open = *setup.open;
      DownloadStepContext step{
          *client,
          setup.folders.downloads,
          ctx.fields,
          ctx.cfg,
          setup.payload,
          ctx.log_queue,
          {setup.limits.crawl.max_body_bytes, setup.limits.crawl.max_links_per_page, setup.limits.max_file_bytes},
          open.downloads ? &*open.downloads : nullptr};
      scrape_page_downloads(step, page_url);
    }
    save_progress(ctx, setup);
  }

  client->close();
  ctx.active_client.clear();
}

}  // namespace

void run_pipeline(RunContext& ctx) {
  RunSetup setup;
  try {
    setup = prepare_run(ctx);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }

  try {
    run_guarded(ctx, setup);
  } catch (const std::exception& e) {
    // The client, if built, stays open here; it is dropped below and never used again.
    setup.payload["errors"].push_back(e.what());
    ctx.log_queue.put(log_event(std::string("Pipeline error: ") + e.what()));
  } catch (...) {
    const std::string text = "Unknown failure.";
    setup.payload["errors"].push_back(text);
    ctx.log_queue.put(log_event("Pipeline error: " + text));
  }

  ctx.active_client.clear();
  const fs::path log_path = setup.log.path();
  const std::string report_name = "run_" + setup.run_id + ".html";
  const fs::path report_path = setup.folders.reports / report_name;
  setup.log.save(setup.payload);
  {
    PendingFile report(*setup.open->reports, report_name);
    // Image sources are relative to the report's own folder, whatever the folders are named.
    report.write(build_html_report(setup.payload, report_path.parent_path()));
    (void)report.place_new(report_name, false);
  }
  ctx.log_queue.put(log_event("JSON log saved: " + log_path.string()));
  ctx.log_queue.put(log_event("HTML report saved: " + report_path.string()));
  ctx.log_queue.put(status_event(ctx.stop_flag.is_set() ? std::string("Stopped.")
                                                        : "Finished. Report: " + report_path.filename().string()));
  ctx.log_queue.put(progress_event(100.0));
}

}  // namespace skimrook
