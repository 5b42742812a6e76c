#pragma once
// One whole run, from the window's settings to the JSON log and the HTML report. Toolkit-free:
// the window hands in its shared state and runs this on the worker thread.

#include "run_context.h"

namespace skimrook {

// Runs one whole run on the calling (worker) thread. Throws std::runtime_error when the setup fails
// (nothing emitted, no file written) or when writing the JSON log or the report fails (the events
// after it are not sent); the caller writes the text to standard error.
void run_pipeline(RunContext& ctx);

}  // namespace skimrook
