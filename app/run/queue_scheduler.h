#pragma once
// The coordinator of a run shared through Redis (skimrook-run --queue URL): it puts the crawl's
// pages into the run's stream, captures beside the workers, and alone records. For each page it
// takes the first result that arrives; the run's record, journal and archive get the pages in
// their order, each recorded only once.

#include <memory>
#include <string>

#include "capture_scheduler.h"
#include "http_client.h"
#include "run_context.h"
#include "run_setup.h"

namespace skimrook {

// The scheduler of a run with RunRequest::queue set. Its capture_all: publishes the run (its
// settings, the marker in the Output Base Dir, its entry in the set of runs), reserves each page's
// screenshot name and journals the names, adds the pages not yet in the stream (a resumed
// coordinator adds nothing twice) and marks the stream complete; then records the results in page
// order as they arrive, each followed by its download step and journal line. A resumed run takes
// the results that arrived while it was away and queues again the pages that have neither a result
// nor a holder. Stop sets the run's stop key: the captures in progress end as stopped pages and are
// recorded in order as a stop of a run on one machine records them.
[[nodiscard]] std::unique_ptr<CaptureScheduler> make_queue_scheduler(RunContext& ctx, RunSetup& setup,
                                                                     HttpClient& client, const std::string& stream_tag);

}  // namespace skimrook
