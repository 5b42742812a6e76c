#pragma once
// How a run captures the pages its crawl found: one at a time, one at a time with the next page's
// capture child started ahead, or several side by side, all behind one interface.

#include <cstddef>
#include <memory>
#include <string>

#include "crawl_stage.h"
#include "http_client.h"
#include "run_context.h"
#include "run_request.h"
#include "run_setup.h"

namespace skimrook {

// The captures of one run. Whichever way they run, the pages are recorded and shown in their
// order (see record_page), each followed by its download step and its line in the run's journal
// (finish_page, run_journal.h);
// before each page whose turn has come the Tor identity is rotated when the live boxes ask for it.
// Stop ends the captures and adds "Run stopped by user." to the record's errors once.
class CaptureScheduler {
 public:
  virtual ~CaptureScheduler() = default;

  // Captures, records and shows each of `pages` in order after the first `done`, which a resumed
  // run finished before (they keep their numbers and screenshot names). Runs on the worker
  // thread. Throws when a page's capture or its rotation fails as a whole; the captures still
  // running are then ended.
  virtual void capture_all(const PageList& pages, std::size_t done) = 0;
};

// The way `schedule` asks for: side by side when parallel_captures is above 1, else one at a time,
// with the next page's child started ahead when launch_ahead is on. From its making to its end the
// scheduler may publish the run's capture children in ctx.active_capture_process, so that Stop
// and the window's close reach all of them: make it just before capture_all and drop it after.
// `client` and `stream_tag` (see run_stream_tag) serve each page's downloads and isolation.
[[nodiscard]] std::unique_ptr<CaptureScheduler> make_capture_scheduler(const CaptureSchedule& schedule, RunContext& ctx,
                                                                       RunSetup& setup, HttpClient& client,
                                                                       const std::string& stream_tag);

}  // namespace skimrook
