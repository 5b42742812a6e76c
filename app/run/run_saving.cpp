#include "run_saving.h"

#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>

#include "ascii.h"
#include "reporter.h"
#include "run_events.h"

namespace skimrook {

void record_page(RunContext& ctx, RunSetup& setup, PageResult page, long long depth, long long idx, long long total,
                 const std::string& page_url, std::vector<std::string> notes) {
  page.depth = depth;
  setup.payload.pages.push_back(page);
  const std::string_view status = status_text(page.status);
  ctx.log_queue.put(PageEvent{std::move(page)});
  ctx.log_queue.put(ProgressEvent{static_cast<double>(idx) / static_cast<double>(total) * 100.0});
  ctx.log(ascii_upper(status) + ": " + page_url);
  for (auto& note : notes) {
    ctx.log(note);
    setup.payload.errors.push_back(std::move(note));
  }
}

void save_progress(RunContext& ctx, RunSetup& setup) {
  try {
    setup.log.save(setup.payload);
  } catch (const std::exception& e) {
    if (setup.progress_save_failed) return;
    setup.progress_save_failed = true;
    ctx.log(std::string("Cannot save the run log: ") + e.what());
  }
}

void save_run(RunContext& ctx, RunSetup& setup) {
  const std::filesystem::path log_path = setup.log.path();
  const std::string report_name = "run_" + setup.run_id + ".html";
  const std::filesystem::path report_path = setup.folders.reports / report_name;
  setup.log.save(setup.payload);
  save_html_report(*setup.open->reports, report_name, setup.payload);
  ctx.log("JSON log saved: " + log_path.string());
  ctx.log_queue.put(report_saved_event(report_path));
  ctx.status(ctx.stop_flag.is_set() ? std::string("Stopped.") : "Finished. Report: " + report_path.filename().string());
  ctx.log_queue.put(ProgressEvent{100.0});
}

}  // namespace skimrook
