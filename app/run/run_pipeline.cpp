#include "run_pipeline.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "browser_process.h"
#include "capture_scheduler.h"
#include "crawl_stage.h"
#include "queue_scheduler.h"
#include "run_journal.h"
#include "run_saving.h"
#include "run_setup.h"
#include "tor_stage.h"

namespace skimrook {

namespace {

// Names the browser that makes the run's pictures, once: "Browser: <path> <version>". A missing
// browser is left to each page's capture to report.
void log_browser(RunContext& ctx, const RunSetup& setup) {
  try {
    const std::filesystem::path browser = find_chromium(setup.browser.headless);
    const std::string version = browser_version(browser);
    ctx.log("Browser: " + browser.string() + " " + (version.empty() ? "(version unknown)" : version));
  } catch (const std::runtime_error&) {
  }
}

// A failure that ended the run's guarded section: one line of the record's errors, the same text
// after "Pipeline error: " in the Live Log, and in the run's end event.
void record_failure(RunContext& ctx, RunSetup& setup, RunEndedEvent& ended, const std::string& text) {
  setup.payload.errors.push_back(text);
  ended.pipeline_error = text;
  ctx.log("Pipeline error: " + text);
}

// The text of a failure that ended the whole run.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The run after its set-up, stage by stage: the HTTP client, what the crawl and the captures are
// asked (read before the wait for Tor, so that a bad key fails the run before it waits), the wait
// for Tor, the crawl, then the captures with each page's downloads. Throws on any failure.
void run_guarded(RunContext& ctx, RunSetup& setup) {
  ctx.log("Preparing crawl queue...");
  start_archive(ctx, setup);
  if (!setup.resumed) journal_start(ctx, setup);
  const std::shared_ptr<HttpClient> client = start_run_client(ctx, setup);
  if (setup.archive) {
    client->observe_exchanges(
        [archive = setup.archive](const HttpExchange& exchange) { archive->record_exchange(exchange); });
  }
  const CrawlPlan plan = read_crawl_plan(ctx);
  const CaptureSchedule schedule = ctx.cfg.with([](const Json& cfg) { return read_capture_schedule(cfg); });

  wait_for_tor(ctx, setup);

  const std::string stream_tag = run_stream_tag();
  isolate_crawl(ctx, setup, *client, stream_tag);
  // A resumed run keeps the crawl's result of the run it goes on with, when that crawl ended.
  const bool crawled = setup.resumed && setup.resumed->crawled;
  const PageList pages = crawled ? setup.resumed->pages : crawl_site(ctx, setup, *client, plan);
  std::size_t done = 0;
  if (setup.resumed) {
    done = setup.resumed->finished.size();
    journal_resume(ctx, setup, static_cast<long long>(done));
    const std::string note = "Resuming run " + setup.run_id + ": " + std::to_string(done) + " of " +
                             std::to_string(pages.size()) + " pages done.";
    ctx.log(note);
    setup.payload.errors.push_back(note);
  }
  log_browser(ctx, setup);

  // The scheduler lives only for this statement: its children are no longer published once the
  // captures are over.
  if (ctx.request.queue.empty()) {
    make_capture_scheduler(schedule, ctx, setup, *client, stream_tag)->capture_all(pages, done);
  } else {
    make_queue_scheduler(ctx, setup, *client, stream_tag)->capture_all(pages, done);
  }

  client->close();
  ctx.active_client.clear();
}

}  // namespace

RunEndedEvent run_pipeline(RunContext& ctx) {
  RunEndedEvent ended;
  RunSetup setup;
  try {
    setup = prepare_run(ctx);
  } catch (...) {
    ended.run_failure = failure_text(std::current_exception());
    ended.stopped = ctx.stop_flag.is_set();
    return ended;
  }

  try {
    run_guarded(ctx, setup);
  } catch (const NoPagesError& e) {
    record_failure(ctx, setup, ended, e.what());
    for (const std::string& line : e.log_lines) ctx.log(line);
  } catch (const std::exception& e) {
    // The client, if built, stays open here; it is dropped below and never used again.
    record_failure(ctx, setup, ended, e.what());
  } catch (...) {
    record_failure(ctx, setup, ended, "Unknown failure.");
  }

  ctx.active_client.clear();
  try {
    ended.stopped = save_run(ctx, setup);
    // The run's last files are written: its journal closes, and it can no longer be resumed.
    journal_end(ctx, setup, ended.stopped);
  } catch (...) {
    ended.run_failure = failure_text(std::current_exception());
    ended.stopped = ctx.stop_flag.is_set();
  }
  ended.pages_found = setup.pages_found;
  for (const PageResult& page : setup.payload.pages) {
    if (page.status == PageStatus::success) ++ended.pages_captured;
    if (page.status == PageStatus::error) ++ended.pages_in_error;
  }
  ended.not_written = std::move(setup.not_written);
  return ended;
}

void stop_run(StopFlag& stop_flag, SharedSlot<HttpClient>& active_client,
              SharedSlot<CaptureChild>& active_capture_process) noexcept {
  stop_flag.set();
  try {
    if (auto client = active_client.get()) client->close();
  } catch (...) {
  }
  try {
    if (auto child = active_capture_process.get()) {
      if (child->alive()) end_capture_child(*child);
    }
  } catch (...) {
  }
}

void abandon_run(StopFlag& stop_flag, SharedSlot<CaptureChild>& active_capture_process) noexcept {
  stop_flag.set();
  try {
    if (auto child = active_capture_process.get()) end_capture_child(*child);
  } catch (...) {
  }
}

}  // namespace skimrook
