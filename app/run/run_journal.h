#pragma once
// The run's journal (logs/run_<id>.journal, see record/journal_file.h): the lines a run writes as
// it goes, each flushed to the disk, and an interrupted run read back from them so that a resumed
// run goes on where it stopped. A page is finished when its line is in the journal; the JSON log
// is rewritten from the record only now and then between the crawl and the end.
//
// Its lines, each one JSON object whose "journal" names its kind, and each with "errors": the
// lines the record's errors gained since the line before:
//   start   the run id, its start time, the start URL, the Output Base Dir, the record's settings,
//           the configuration without its secrets, and "warc_end" (see below);
//   crawl   the pages found (url, depth), the crawl log and "warc_end";
//   page    the page's number, its record, the records of its downloads, its entry in the web
//           archive's page list and "warc_end";
//   queue   a run shared through Redis: the server's URL, the run's token and every page's reserved
//           screenshot name (a later queue line replaces an earlier one);
//   resume  a resumed run's start: how many pages were finished;
//   end     the run's last files are written, and whether it was stopped; a run that finished
//           without a stop cannot be resumed.
// "warc_end" is where the web archive's working WARC ended, on the disk, after the line's records
// (null without an archive).

#include <optional>
#include <string>
#include <vector>

#include "crawl_stage.h"
#include "journal_file.h"
#include "json_style.h"
#include "result.h"
#include "run_context.h"
#include "run_record.h"
#include "run_setup.h"
#include "wacz.h"

namespace skimrook {

// The configuration as the journal keeps it: without tor.password and queue.password, and without the user name and
// password of any address that carries them (a proxy's, a time-stamp authority's).
[[nodiscard]] Json config_without_secrets(const Json& cfg);

// One finished page of an interrupted run.
struct FinishedPage {
  long long number = 0;
  PageResult page;
  std::vector<FileResult> files;
  std::vector<std::string> errors;
  std::optional<WaczPage> archive_page;
  std::optional<long long> warc_end;
};

// What the queue line of a run shared through Redis holds.
struct QueueJournal {
  std::string url;
  std::string token;
  std::vector<std::string> names;  // by page, from the first
};

// What the journal of an interrupted run holds.
struct JournalState {
  std::string run_id;
  std::string started_at;
  std::string start_url;
  std::string base;
  RunSettings settings;
  Json config;  // without its secrets
  std::vector<std::string> start_errors;
  std::optional<long long> start_warc_end;
  bool crawled = false;
  PageList pages;
  std::vector<CrawlEntry> crawl_log;
  std::vector<std::string> crawl_errors;
  std::optional<long long> crawl_warc_end;
  std::vector<FinishedPage> finished;
  bool ended = false;  // finished without a stop
  std::optional<QueueJournal> queue;

  // Where the working WARC ends after the last finished line (page, else crawl, else start).
  [[nodiscard]] std::optional<long long> warc_end() const;
};

// Reads the journal at `path`. Throws std::runtime_error with the reason when it cannot be read or
// has no start line. A line of a kind it does not know is passed over; a page line out of order
// (not the next number) ends what counts as finished.
[[nodiscard]] JournalState read_journal_state(const std::filesystem::path& path);

// The journal of the run whose JSON log is `log`, when that run can be resumed; else why not: no
// journal beside it, a journal that cannot be read or is in use, or a run that finished (not
// stopped).
[[nodiscard]] Result<JournalState> resumable_run(const std::filesystem::path& log);

// The lines, each written and flushed before the run goes on. A line that cannot be written is one
// Live Log line; the journal then stops (its lines stay a whole beginning of the run), and the run
// goes on with its JSON log as its record.
void journal_start(RunContext& ctx, RunSetup& setup);
void journal_crawl(RunContext& ctx, RunSetup& setup, const PageList& pages);
void journal_resume(RunContext& ctx, RunSetup& setup, long long pages_done);
void journal_queue(RunContext& ctx, RunSetup& setup, const std::string& url, const std::string& token,
                   const std::vector<std::string>& names);
void journal_end(RunContext& ctx, RunSetup& setup, bool stopped);

// The page recorded last (number `idx`) is finished, its download step done: its line goes into
// the journal, then the JSON log is rewritten when it was last written a while ago.
void finish_page(RunContext& ctx, RunSetup& setup, long long idx);

}  // namespace skimrook
