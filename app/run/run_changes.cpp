#include "run_changes.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "changes_report.h"
#include "run_comparison.h"
#include "run_events.h"
#include "run_saving.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

bool captured_a_page(const RunRecord& record) {
  return std::any_of(record.pages.begin(), record.pages.end(),
                     [](const PageResult& page) { return page.status == PageStatus::success; });
}

// The earlier run named by the request, or found in the logs folder; nullopt when there is none.
// Throws std::runtime_error when the named log cannot be read as a run log.
std::optional<EarlierRun> earlier_run(const RunContext& ctx, const RunSetup& setup) {
  if (ctx.request.compare_with.empty()) {
    return find_earlier_run(setup.folders.logs, setup.run_id, setup.payload.settings.url);
  }
  const fs::path log = fs::absolute(ctx.working_dir) / ctx.request.compare_with;
  std::optional<RunRecord> record = read_run_log(log);
  if (!record) throw std::runtime_error(log.string() + " cannot be read as a run log");
  return EarlierRun{log, std::move(*record)};
}

// Where the earlier run's web archive is: the run's own archive folder when the earlier log is in
// the run's logs folder, else the folder of the same name beside the earlier log's folder.
fs::path earlier_wacz(const RunSetup& setup, const EarlierRun& earlier) {
  const std::string name = "run_" + earlier.record.run_id + ".wacz";
  const fs::path logs = earlier.log.parent_path();
  if (logs.lexically_normal() == setup.folders.logs.lexically_normal()) return setup.folders.archives / name;
  return logs.parent_path() / setup.evidence.archive_dir / name;
}

// The texts of this run's archive so far; nullopt when it keeps none or its recording failed.
std::optional<PageTexts> own_texts(RunSetup& setup) {
  if (!setup.archive) return std::nullopt;
  try {
    PageTexts texts;
    const WarcScan scan = setup.archive->scan(page_text_sink(texts));
    if (!scan.complete()) return std::nullopt;
    return texts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<fs::path> save_changes(RunContext& ctx, RunSetup& setup) {
  std::vector<fs::path> written;
  try {
    if (!ctx.cfg.with([](const Json& cfg) { return read_changes_compare(cfg); })) return written;
    if (!captured_a_page(setup.payload)) return written;
    const std::optional<EarlierRun> earlier = earlier_run(ctx, setup);
    if (!earlier) return written;

    RunTexts texts;
    texts.after = own_texts(setup);
    // Texts are compared only when both runs kept them.
    if (texts.after && !setup.folders.archives.empty()) texts.before = texts_from_wacz(earlier_wacz(setup, *earlier));
    if (!texts.before) texts.after.reset();

    const RunChanges changes = compare_runs(earlier->record, setup.payload, texts);
    const ChangesFiles files = save_changes_report(*setup.open->logs, *setup.open->reports, changes);
    ctx.log("Changes since run " + changes.compared_with + ": " + std::to_string(changes.added.size()) + " added, " +
            std::to_string(changes.removed.size()) + " removed, " + std::to_string(changes.changed.size()) +
            " changed");
    ctx.emit(saved_event("Changes report saved: " + files.html.string(), {files.json, files.html}));
    written = files.thumbnails;
    written.push_back(files.json);
    written.push_back(files.html);
  } catch (const std::exception& e) {
    say_not_written(ctx, setup, std::string("Cannot save the changes report: ") + e.what(), OwedFile::kChanges);
    written.clear();
  }
  return written;
}

}  // namespace skimrook
