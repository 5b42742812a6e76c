#include "run_pipeline.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ascii.h"
#include "crawler.h"
#include "download_scrape.h"
#include "files.h"
#include "output_folder.h"
#include "proxy_address.h"
#include "reporter.h"
#include "run_record.h"
#include "tor_utils.h"
#include "utils.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStoppedByUser = "Run stopped by user.";
constexpr const char* kNoPages = "No pages were discovered from the starting URL.";
constexpr const char* kRotationOneByOne =
    "Parallel captures are off while Tor rotation before each page is on: one page at a time.";

// The crawl found no page. The record's errors get only kNoPages; the Live Log also gets the
// start URL's own failure (and a hint when the proxy refused), so the user sees why.
struct NoPagesError : std::runtime_error {
  explicit NoPagesError(std::vector<std::string> reasons)
      : std::runtime_error(kNoPages), log_lines(std::move(reasons)) {}
  std::vector<std::string> log_lines;
};

LogEvent log_event(std::string message) { return LogEvent{std::move(message)}; }
StatusEvent status_event(std::string message) { return StatusEvent{std::move(message)}; }

// "001", "002", ... "999", "1000": the page's place in the list, at least three digits.
std::string page_number(long long idx) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03lld", idx);
  return buf;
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

// The run's JSON log, rewritten whole after each step so that a crash loses at most the page in
// progress. Each version replaces only the file this run reserved or wrote before.
class RunLog {
 public:
  RunLog(const OutputFolder& folder, Reservation reserved) : folder_(&folder), own_(std::move(reserved)) {}
  RunLog() = default;

  [[nodiscard]] fs::path path() const { return folder_->path() / own_.name; }

  void save(const RunRecord& payload) { own_ = save_json_log(*folder_, own_, payload); }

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
  BrowserOptions browser;  // the browser section with the window's fields in place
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
// settings. A window field or a configuration key that cannot be read fails the set-up at the
// step that uses it, in the order of the steps.
RunSetup prepare_run(RunContext& ctx) {
  RunSetup setup;
  const RunRequest& request = ctx.request;

  const fs::path base = base_directory(request.output_dir, ctx.working_dir);
  const OutputFolderNames names = ctx.cfg.with([](const Json& cfg) { return read_output_folder_names(cfg); });
  // An absolute folder name replaces the base; relative ones (even ../logs) stay as written.
  setup.folders = {base / names.screenshots, base / names.downloads, base / names.logs, base / names.reports};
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
  settings.url = trim(request.start_url);
  settings.tor_enabled = ctx.live.tor_enabled();
  settings.rotate_before_each_page = ctx.live.rotate_before_each_page();
  settings.follow_links = request.follow_links;
  settings.same_domain_only = ctx.live.same_domain_only();
  settings.download_files = ctx.live.download_files();
  settings.max_depth = request.max_depth.get();
  settings.max_pages = request.max_pages.get();

  if (settings.tor_enabled) setup.proxy_server = trim(request.socks_proxy);

  const long long viewport_width = request.viewport_width.get();
  const long long min_height = request.min_height.get();
  const long long max_height = request.max_height.get();
  const long long timeout_ms = request.timeout_ms.get();

  // The browser section with the window's fields in place of its own. Its other values that
  // cannot be read fail each capture that uses them.
  const Json browser_section = ctx.cfg.with([](const Json& cfg) { return require_section(cfg, "browser"); });
  setup.user_agent = run_user_agent(request.user_agent, browser_section);
  setup.browser = parse_browser_options(browser_section);
  setup.browser.user_agent = setup.user_agent.empty() ? std::nullopt : std::optional<std::string>(setup.user_agent);
  setup.browser.viewport_width = viewport_width;
  setup.browser.min_height = min_height;
  setup.browser.max_height = max_height;
  setup.browser.timeout_ms = timeout_ms;
  setup.timeout_ms = timeout_ms;
  setup.limits = ctx.cfg.with([](const Json& cfg) { return read_limits(cfg); });

  // Last, since it leaves a file: nothing before it may fail once the name is taken.
  auto [run_id, reserved] = take_run_id(*open.logs, *open.reports);
  setup.run_id = run_id;
  setup.payload = make_run_record(setup.run_id, now_iso_local(), settings);
  setup.log = RunLog(*open.logs, std::move(reserved));
  return setup;
}

// A mark unique to this run, for the SOCKS credentials that keep its pages apart from each other
// and from every other run.
std::string run_stream_tag() {
  std::random_device random;
  char buf[40];
  std::snprintf(buf, sizeof buf, "skimrook-%08x%08x", random(), random());
  return buf;
}

// The rotation point before each page: both boxes read live, then the three control fields.
// A Control Port that is not a whole number throws and so ends the guarded section. Returns
// whether the page is to be on circuits of its own.
bool rotate_if_asked(RunContext& ctx) {
  if (!ctx.live.rotate_before_each_page()) return false;
  if (!ctx.live.tor_enabled()) return false;
  const TorControlFields control = ctx.live.tor_control();
  const std::string host = trim(control.host);
  const long long port = control.port.get();
  auto [ok, message] = rotate_tor_identity(host, port, control.password);
  (void)ok;  // a failed rotation is logged and the page is captured all the same
  ctx.log_queue.put(log_event(std::move(message)));
  return true;
}

// What the Live Log says after "No pages were discovered...": the start URL's failure text as the
// client gave it, and, when that failure was the proxy refusing the connection, where Tor was
// expected.
std::vector<std::string> no_pages_reasons(const CrawlResult& crawl, const std::optional<std::string>& proxy_server) {
  std::vector<std::string> lines;
  if (crawl.crawl_log.empty()) return lines;
  const CrawlEntry& first = crawl.crawl_log.front();
  if (!first.error) return lines;
  const std::string& error = *first.error;
  lines.push_back(error);
  if (!proxy_server || proxy_server->empty()) return lines;
  // With a proxy, curl's only own connection goes to the proxy, so this text names the proxy.
  if (const auto proxy = parse_proxy_address(*proxy_server)) {
    const std::string refused = "Failed to connect to " + proxy->host + " port " + std::to_string(proxy->port);
    if (error.find(refused) != std::string::npos) {
      lines.push_back("The proxy " + *proxy_server +
                      " refused the connection: Tor may not be running at that address.");
    }
  }
  return lines;
}

// Tor's phase for the status line: "45% (loading relay descriptors)".
std::string phase_text(const TorBootstrapPhase& phase) {
  std::string summary = phase.summary;
  // Tor capitalises its summaries as sentences; inside the status line they read as a clause.
  if (summary.size() >= 2 && std::isupper(static_cast<unsigned char>(summary[0])) &&
      std::islower(static_cast<unsigned char>(summary[1]))) {
    summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
  }
  std::string text = std::to_string(phase.progress) + "%";
  if (!summary.empty()) text += " (" + summary + ")";
  return text;
}

std::string seconds_text(long long ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms) / 1000.0);
  return buf;
}

// Before the first request of a run through Tor: when the control port answers and its Tor serves
// the run's proxy port, wait until Tor has finished bootstrapping, showing its progress, for at most
// four times the page time-out. Stop ends the wait at once. A control port that does not answer,
// refuses us or belongs to another Tor leaves the run to go on as before.
void wait_for_tor(RunContext& ctx, const RunSetup& setup) {
  if (!setup.proxy_server || setup.proxy_server->empty()) return;
  const TorControlFields control = ctx.live.tor_control();
  const std::string host = trim(control.host);
  // The rotation point reports a bad Control Port; nothing to ask here.
  if (!control.port.readable()) return;
  const long long port = control.port.get();
  const std::string& password = control.password;
  const auto stopped = [&ctx] { return ctx.stop_flag.is_set(); };
  const auto limit = std::chrono::milliseconds(std::max(0LL, setup.timeout_ms) * 4);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto say = [&ctx](const std::string& text) {
    ctx.log_queue.put(status_event(text));
    ctx.log_queue.put(log_event(text));
  };

  bool waited = false;
  try {
    const auto control = open_tor_control(host, port, password, stopped);
    const auto proxy = parse_proxy_address(*setup.proxy_server);
    // A Tor that does not serve the run's proxy port is not the one the traffic waits for. When
    // Tor does not say, it may still be ours: wait on it.
    if (proxy && tor_socks_port_is(*control, proxy->port) == false) return;
    std::string shown;
    for (;;) {
      const std::string value = control->get_info("status/bootstrap-phase");
      const auto phase = parse_bootstrap_phase(value);
      if (!phase) throw TorControlError("unreadable bootstrap phase: " + value);
      if (phase->progress >= 100) {
        if (waited) say("Tor is ready.");
        return;
      }
      const std::string text = "Waiting for Tor: " + phase_text(*phase);
      if (text != shown) say(text);
      shown = text;
      waited = true;
      if (std::chrono::steady_clock::now() >= deadline) {
        say("Tor is still not ready after " + seconds_text(limit.count()) + "; going on.");
        return;
      }
      // Ask again in a quarter of a second; Stop is looked at far more often.
      const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
      while (std::chrono::steady_clock::now() < next) {
        if (stopped()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  } catch (const TorControlError& e) {
    if (waited && !stopped()) ctx.log_queue.put(log_event(std::string("Stopped waiting for Tor: ") + e.what()));
  }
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
// Runs on the worker thread, or on a capture's own thread when pages are captured side by side.
// `notes` receives what the capture got past (a cut picture, stopped scripts, the browser's error page).
// A child started ahead of the page (`ahead`) is used when it suits the page, or else ended.
PageResult capture_page(RunContext& ctx, RunSetup& setup, const std::string& page_url, const std::string& name,
                        const std::optional<std::string>& proxy_server, const StopFlag& stop,
                        SharedSlot<CaptureChild>& active, std::vector<std::string>* notes,
                        std::unique_ptr<CaptureAhead> ahead = nullptr) {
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
    page.elapsed_ms = 0;
    page.error = failure;
    return page;
  }
  const auto deliver = [&](const fs::path& png) {
    PendingFile file(*open.screenshots, reserved->name);
    file.copy_from(png);
    (void)file.place_over(reserved->name, reserved->id);
  };
  return capture_with_stop(ctx.capture_executable, page_url, planned, proxy_server, setup.browser, stop, active,
                           deliver, notes, std::move(ahead));
}

using PageList = std::vector<std::pair<std::string, long long>>;

std::string screenshot_name(long long idx, const std::string& page_url) {
  return page_number(idx) + "_" + url_to_filename(page_url);
}

void emit_capturing(RunContext& ctx, long long idx, long long total, const std::string& page_url) {
  ctx.log_queue.put(status_event("Capturing " + std::to_string(idx) + "/" + std::to_string(total) + ": " + page_url));
}

// Puts a captured (or stopped) page into the record and shows it: the page event, the progress and
// the page's log line. What the capture got past (a cut picture, stopped scripts, the browser's
// error page) follows as log lines and record errors, so the picture's difference from the page is
// not silent.
void record_page(RunContext& ctx, RunSetup& setup, PageResult page, long long depth, long long idx, long long total,
                 const std::string& page_url, std::vector<std::string> notes) {
  page.depth = depth;
  setup.payload.pages.push_back(page);
  const std::string_view status = status_text(page.status);
  ctx.log_queue.put(PageEvent{std::move(page)});
  ctx.log_queue.put(ProgressEvent{static_cast<double>(idx) / static_cast<double>(total) * 100.0});
  ctx.log_queue.put(log_event(ascii_upper(status) + ": " + page_url));
  for (auto& note : notes) {
    ctx.log_queue.put(log_event(note));
    setup.payload.errors.push_back(std::move(note));
  }
}

// The download point after a page, when the live "Download scrapeable files" box is on.
void download_point(RunContext& ctx, RunSetup& setup, HttpClient& client, const std::string& page_url) {
  if (!ctx.live.download_files()) return;
  const OpenFolders& open = *setup.open;
  DownloadStepContext step{client,
                           setup.folders.downloads,
                           [&ctx] { return ctx.live.same_domain_only(); },
                           [&ctx] { return ctx.live.allowed_extensions(); },
                           setup.payload,
                           [&ctx](std::string line) { ctx.log_queue.put(log_event(std::move(line))); },
                           {setup.limits.crawl.max_body_bytes, setup.limits.crawl.max_links_per_page,
                            setup.limits.max_file_bytes, setup.limits.crawl.parallel_requests},
                           open.downloads ? &*open.downloads : nullptr};
  scrape_page_downloads(step, page_url);
}

// The proxy address a page's browser uses. With rotation asked for, the page's browser and its
// downloads offer credentials of their own towards the proxy, which Tor keeps on circuits of their
// own: Tor delays a NEWNYM that follows another within seconds, so rotation alone would let quick
// pages share circuits.
std::optional<std::string> isolate_page(RunSetup& setup, HttpClient& client, const std::string& stream_tag,
                                        long long idx, bool isolated) {
  const std::string page_tag = stream_tag + "-page-" + std::to_string(idx);
  std::optional<std::string> page_proxy = setup.proxy_server;
  if (isolated && page_proxy) page_proxy = with_socks_credentials(*page_proxy, page_tag, "skimrook");
  client.isolate_proxy_streams(isolated ? page_tag + "-files" : std::string());
  return page_proxy;
}

// The next page's capture child, started while the page before it is captured, and the slot of
// the run's children it is published in. Dropping it ends the child.
class NextCapture {
 public:
  explicit NextCapture(std::shared_ptr<CaptureChildGroup> group) : group_(std::move(group)) {}
  ~NextCapture() { reset(); }
  NextCapture(const NextCapture&) = delete;
  NextCapture& operator=(const NextCapture&) = delete;

  // Starts the child; one that cannot start is simply not there, and the page then starts its own
  // child at its turn, which reports the failure as usual.
  void start(const fs::path& executable, const std::optional<std::string>& proxy_server,
             const BrowserOptions& browser_cfg) {
    reset();
    slot_ = group_->add_slot();
    try {
      child_ = start_capture_ahead(executable, proxy_server, browser_cfg, *slot_);
    } catch (const std::exception&) {
      reset();
    }
  }

  // Hands the child over to its page, with the slot it stays published in until its end.
  std::pair<std::unique_ptr<CaptureAhead>, std::shared_ptr<SharedSlot<CaptureChild>>> take() {
    return {std::move(child_), std::exchange(slot_, nullptr)};
  }

  void reset() {
    child_.reset();
    if (slot_) group_->remove_slot(std::exchange(slot_, nullptr));
  }

 private:
  std::shared_ptr<CaptureChildGroup> group_;
  std::shared_ptr<SharedSlot<CaptureChild>> slot_;
  std::unique_ptr<CaptureAhead> child_;
};

// Captures the pages one after another, each in its child process on this thread. With
// `launch_ahead`, the next page's child is started as each page's capture begins, so that its
// browser is up when its turn comes. Captures still run one at a time and everything the run
// shows and records is unchanged; only while each page needs a new identity is nothing started
// ahead, since a page's browser must not start before its identity.
void capture_one_by_one(RunContext& ctx, RunSetup& setup, HttpClient& client, const PageList& pages,
                        const std::string& stream_tag, bool launch_ahead) {
  const auto total = static_cast<long long>(pages.size());
  // With children started ahead there are two at a time; Stop and the window's close reach both.
  std::shared_ptr<CaptureChildGroup> group;
  if (launch_ahead) {
    group = std::make_shared<CaptureChildGroup>();
    ctx.active_capture_process.put(group);
  }
  struct Unpublish {
    RunContext& ctx;
    bool grouped;
    ~Unpublish() {
      if (grouped) ctx.active_capture_process.clear();
    }
  } unpublish{ctx, launch_ahead};
  std::optional<NextCapture> next;
  if (launch_ahead) next.emplace(group);

  long long idx = 0;
  for (const auto& [page_url, depth] : pages) {
    ++idx;
    if (ctx.stop_flag.is_set()) {
      setup.payload.errors.push_back(kStoppedByUser);
      break;
    }
    emit_capturing(ctx, idx, total, page_url);
    const bool isolated = rotate_if_asked(ctx);
    const std::optional<std::string> page_proxy = isolate_page(setup, client, stream_tag, idx, isolated);

    std::vector<std::string> notes;
    PageResult page;
    if (next) {
      auto [ahead, ahead_slot] = next->take();
      // A page with an identity of its own never takes a child started before it.
      if (isolated) ahead.reset();
      if (idx < total && !ctx.live.rotate_before_each_page()) {
        next->start(ctx.capture_executable, setup.proxy_server, setup.browser);
      }
      const auto slot = ahead_slot ? ahead_slot : group->add_slot();
      page = capture_page(ctx, setup, page_url, screenshot_name(idx, page_url), page_proxy, ctx.stop_flag, *slot,
                          &notes, std::move(ahead));
      group->remove_slot(slot);
    } else {
      page = capture_page(ctx, setup, page_url, screenshot_name(idx, page_url), page_proxy, ctx.stop_flag,
                          ctx.active_capture_process, &notes);
    }
    record_page(ctx, setup, std::move(page), depth, idx, total, page_url, std::move(notes));

    if (ctx.stop_flag.is_set()) {
      setup.payload.errors.push_back(kStoppedByUser);
      break;
    }
    download_point(ctx, setup, client, page_url);
    save_progress(ctx, setup);
  }
}

// One page's capture running on a thread of its own: the thread that starts a capture child must
// outlive it, because the child is ended when that thread ends.
// A capture's result with the notes it made, handed from a capture's thread to the worker.
struct CapturedPage {
  PageResult page;
  std::vector<std::string> notes;
};

struct PageInFlight {
  long long idx = 0;
  std::string url;
  long long depth = 0;
  std::shared_ptr<SharedSlot<CaptureChild>> slot;
  std::future<CapturedPage> result;
  std::thread thread;
};

// The pages of one run whose capture has started and that are not yet recorded, oldest first.
// Leaving it by any path gives up on every capture still running (its child is ended) and waits
// for their threads.
class CapturesInFlight {
 public:
  CapturesInFlight(RunContext& ctx, RunSetup& setup)
      : ctx_(ctx), setup_(setup), group_(std::make_shared<CaptureChildGroup>()), give_up_(&ctx.stop_flag) {
    ctx_.active_capture_process.put(group_);
  }
  ~CapturesInFlight() {
    give_up_.set();
    while (!pages_.empty()) pop_front();
    ctx_.active_capture_process.clear();
  }
  CapturesInFlight(const CapturesInFlight&) = delete;
  CapturesInFlight& operator=(const CapturesInFlight&) = delete;

  [[nodiscard]] bool empty() const { return pages_.empty(); }
  [[nodiscard]] std::size_t size() const { return pages_.size(); }

  // Captures whose child may still be running (started, no result yet).
  [[nodiscard]] std::size_t running() {
    std::lock_guard lock(mutex_);
    return started_ - finished_;
  }

  void start(long long idx, const std::string& page_url, long long depth, std::optional<std::string> proxy) {
    PageInFlight page;
    page.idx = idx;
    page.url = page_url;
    page.depth = depth;
    page.slot = group_->add_slot();
    auto promise = std::make_shared<std::promise<CapturedPage>>();
    page.result = promise->get_future();
    try {
      page.thread = std::thread(
          [this, promise, name = screenshot_name(idx, page_url), page_url, slot = page.slot, proxy = std::move(proxy)] {
            try {
              CapturedPage captured;
              captured.page = capture_page(ctx_, setup_, page_url, name, proxy, give_up_, *slot, &captured.notes);
              promise->set_value(std::move(captured));
            } catch (...) {
              promise->set_exception(std::current_exception());
            }
            std::lock_guard lock(mutex_);
            ++finished_;
            changed_.notify_all();
          });
    } catch (...) {
      group_->remove_slot(page.slot);
      throw;
    }
    {
      std::lock_guard lock(mutex_);
      ++started_;
    }
    pages_.push_back(std::move(page));
  }

  // Waits until the oldest page's capture has its result, or, when `may_start` says another
  // capture could start, until fewer than `limit` are running. True when the oldest is ready.
  bool wait(const std::function<bool()>& may_start, std::size_t limit) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pages_.front().result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      if (started_ - finished_ < limit && may_start()) return false;
      changed_.wait(lock);
    }
  }

  // The oldest page and its capture's result; the capture's failure is thrown here, in page order.
  std::pair<PageInFlight, CapturedPage> take_front() {
    PageInFlight page = pop_front();
    CapturedPage result = page.result.get();
    return {std::move(page), std::move(result)};
  }

 private:
  PageInFlight pop_front() {
    PageInFlight page = std::move(pages_.front());
    pages_.pop_front();
    if (page.thread.joinable()) page.thread.join();
    group_->remove_slot(page.slot);
    return page;
  }

  RunContext& ctx_;
  RunSetup& setup_;
  std::shared_ptr<CaptureChildGroup> group_;
  StopFlag give_up_;  // reads as set while the run's stop flag is set, too
  std::deque<PageInFlight> pages_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
};

// Captures up to `limit` pages at once. The pages are still recorded and shown in their order,
// each after the ones before it, with its downloads right after it; a page captured early waits
// for the pages before it, and only the "Capturing" status runs ahead. While the live rotation box
// is on, one page at a time, since each page must get its new identity before it starts. After a
// stop, the pages already started are recorded in order: those captured keep their record, the
// others come back as stopped pages (PageResult's stopped form, see run_record.h).
void capture_side_by_side(RunContext& ctx, RunSetup& setup, HttpClient& client, const PageList& pages, long long limit,
                          const std::string& stream_tag) {
  const auto total = static_cast<long long>(pages.size());
  const auto most = static_cast<std::size_t>(limit);
  CapturesInFlight in_flight(ctx, setup);
  std::size_t next = 0;
  bool stopped = false;
  bool told_rotation = false;

  const auto rotating = [&] {
    const bool on = ctx.live.rotate_before_each_page();
    if (on && !told_rotation) {
      ctx.log_queue.put(log_event(kRotationOneByOne));
      told_rotation = true;
    }
    return on;
  };
  const auto may_start = [&] { return !stopped && next < pages.size(); };
  const auto start_more = [&] {
    while (may_start()) {
      const bool one_at_a_time = rotating();
      if (one_at_a_time ? !in_flight.empty() : in_flight.running() >= most) return;
      if (ctx.stop_flag.is_set()) {
        stopped = true;
        return;
      }
      const auto& [page_url, depth] = pages[next];
      ++next;
      const auto idx = static_cast<long long>(next);
      emit_capturing(ctx, idx, total, page_url);
      const bool isolated = one_at_a_time && rotate_if_asked(ctx);
      in_flight.start(idx, page_url, depth, isolate_page(setup, client, stream_tag, idx, isolated));
    }
  };

  // While rotating, nothing starts before the pages in flight are done, so only the oldest matters.
  const auto may_start_now = [&] { return may_start() && !ctx.live.rotate_before_each_page(); };
  start_more();
  while (!in_flight.empty()) {
    if (!in_flight.wait(may_start_now, most)) {
      start_more();
      continue;
    }
    auto [page, result] = in_flight.take_front();
    record_page(ctx, setup, std::move(result.page), page.depth, page.idx, total, page.url, std::move(result.notes));
    if (ctx.stop_flag.is_set()) stopped = true;
    // The next captures run during this page's downloads, unless each page needs a new identity:
    // that must wait until this page's downloads are done with the old one.
    if (!ctx.live.rotate_before_each_page()) start_more();
    if (!stopped) {
      download_point(ctx, setup, client, page.url);
      save_progress(ctx, setup);
    }
    start_more();
  }
  if (stopped) setup.payload.errors.push_back(kStoppedByUser);
}

// The run after its setup: crawl, capture each page, rotate and scrape as asked. Throws on any failure.
void run_guarded(RunContext& ctx, RunSetup& setup) {
  ctx.log_queue.put(log_event("Preparing crawl queue..."));

  const double timeout_s = std::max(5.0, static_cast<double>(setup.timeout_ms) / 1000.0);
  const double transfer_s = static_cast<double>(std::max(0LL, setup.limits.transfer_timeout_ms)) / 1000.0;
  std::shared_ptr<HttpClient> client = build_http_client(setup.proxy_server, timeout_s, setup.user_agent, transfer_s,
                                                         setup.limits.crawl.parallel_requests);
  ctx.active_client.put(client);

  const std::string start_url = trim(ctx.request.start_url);
  const bool follow_links = ctx.request.follow_links;
  const long long max_depth = ctx.request.max_depth.get();
  const bool same_domain_only = ctx.live.same_domain_only();
  const long long max_pages = ctx.request.max_pages.get();
  const bool query_variants =
      ctx.cfg.with([](const Json& cfg) { return read_flag(cfg, "crawl", "include_querystring_variants"); });

  const CaptureSchedule schedule = ctx.cfg.with([](const Json& cfg) { return read_capture_schedule(cfg); });
  const long long parallel_captures = schedule.parallel_captures;
  const bool launch_ahead = schedule.launch_ahead;

  wait_for_tor(ctx, setup);

  // Tor delays a NEWNYM that follows another within seconds, so rotation alone would let quick pages
  // share circuits. With rotation asked for, every request and every page's browser also offer
  // the proxy credentials of their own, which Tor keeps apart.
  const std::string stream_tag = run_stream_tag();
  if (setup.proxy_server && ctx.live.rotate_before_each_page() && ctx.live.tor_enabled()) {
    client->isolate_proxy_streams(stream_tag + "-crawl");
  }
  CrawlResult crawl = crawl_urls(start_url, *client, follow_links, max_depth, same_domain_only, query_variants,
                                 max_pages, setup.limits.crawl);
  setup.payload.crawl_log = crawl.crawl_log;
  for (const std::string& notice : crawl.notices) {
    setup.payload.errors.push_back(notice);
    ctx.log_queue.put(log_event(notice));
  }
  if (crawl.pages.empty()) throw NoPagesError(no_pages_reasons(crawl, setup.proxy_server));
  save_progress(ctx, setup);
  const auto total = static_cast<long long>(crawl.pages.size());
  ctx.log_queue.put(log_event("Discovered " + std::to_string(total) + " page(s) for capture."));

  if (parallel_captures > 1) {
    capture_side_by_side(ctx, setup, *client, crawl.pages, parallel_captures, stream_tag);
  } else {
    capture_one_by_one(ctx, setup, *client, crawl.pages, stream_tag, launch_ahead);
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
  } catch (const NoPagesError& e) {
    setup.payload.errors.push_back(e.what());
    ctx.log_queue.put(log_event(std::string("Pipeline error: ") + e.what()));
    for (const std::string& line : e.log_lines) ctx.log_queue.put(log_event(line));
  } catch (const std::exception& e) {
    // The client, if built, stays open here; it is dropped below and never used again.
    setup.payload.errors.push_back(e.what());
    ctx.log_queue.put(log_event(std::string("Pipeline error: ") + e.what()));
  } catch (...) {
    const std::string text = "Unknown failure.";
    setup.payload.errors.push_back(text);
    ctx.log_queue.put(log_event("Pipeline error: " + text));
  }

  ctx.active_client.clear();
  const fs::path log_path = setup.log.path();
  const std::string report_name = "run_" + setup.run_id + ".html";
  const fs::path report_path = setup.folders.reports / report_name;
  setup.log.save(setup.payload);
  save_html_report(*setup.open->reports, report_name, setup.payload);
  ctx.log_queue.put(log_event("JSON log saved: " + log_path.string()));
  ctx.log_queue.put(report_saved_event(report_path));
  ctx.log_queue.put(status_event(ctx.stop_flag.is_set() ? std::string("Stopped.")
                                                        : "Finished. Report: " + report_path.filename().string()));
  ctx.log_queue.put(ProgressEvent{100.0});
}

}  // namespace skimrook
