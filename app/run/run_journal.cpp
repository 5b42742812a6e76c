/*
 * Keeps a run's journal, a series of JSON lines from which a stopped or interrupted run can be
 * resumed, and reads it back. A run writes a start line, a crawl line, one line per finished page
 * and an end line, with resume and queue lines between them as needed. They all go through
 * write_line, which also moves the counts in RunSetup that tell which errors and files are already
 * journaled. read_journal_state replays the lines in order into a JournalState, and resumable_run
 * decides whether that state may be resumed.
 */
#include "run_journal.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "page_completeness.h"
#include "run_saving.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// An address without the user name and password before its host: "socks5://u:p@host:9050" ->
// "socks5://host:9050". Anything else is left as it is.
std::string without_user_info(const std::string& text) {
  const auto scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const auto host = scheme + 3;
  const auto end = text.find_first_of("/?#", host);
  const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < host) return text;
  return text.substr(0, host) + text.substr(at + 1);
}

// Walks lists and maps to any depth and rewrites the texts in place; the keys of a map are left
// alone.
void strip_addresses(Json& value) {
  if (value.is_string()) {
    value = without_user_info(value.get<std::string>());
  } else if (value.is_object() || value.is_array()) {
    for (Json& item : value) strip_addresses(item);
  }
}

Json or_null(const std::optional<long long>& value) { return value ? Json(*value) : Json(); }

// The record's errors added since the journal's last line; they go into the next line.
Json new_errors(RunSetup& setup) {
  // With 5 errors recorded and 3 journaled, entries 3 and 4 are returned. The count is not moved
  // here but in write_line, once the line is written, so a failed write does not mark them as
  // journaled.
  Json errors = Json::array();
  for (std::size_t i = setup.journaled_errors; i < setup.payload.errors.size(); ++i) {
    errors.push_back(setup.payload.errors[i]);
  }
  return errors;
}

// Having no archive and getting a negative end from it both come out as no value, which the
// journal stores as null.
std::optional<long long> warc_end_now(RunSetup& setup) {
  if (!setup.archive) return std::nullopt;
  const long long end = setup.archive->synced_end();
  if (end < 0) return std::nullopt;
  return end;
}

// Writes `line` into the journal; on success the errors and files it carries count as journaled.
void write_line(RunContext& ctx, RunSetup& setup, const Json& line) {
  if (!setup.journal || !setup.journal->is_open()) return;
  try {
    setup.journal->append(line);
    // Both counts jump to the full size, so a line that leaves out pending errors or files must go
    // through write_line_without_errors if a later line is to carry them.
    setup.journaled_errors = setup.payload.errors.size();
    setup.journaled_files = setup.payload.files.size();
  } catch (const std::exception& e) {
    say_if_disk_full(ctx, setup, e);
    ctx.log(std::string("Cannot keep the run's journal: ") + e.what() +
            ". The run goes on; it can no longer be resumed from its journal past this point.");
    // Dropping the journal makes each later write return at the first test. The run goes on, and
    // no line is added after the gap.
    setup.journal.reset();
  }
}

// Writes `line`, which carries no errors or files: those not yet journaled stay for the next line.
void write_line_without_errors(RunContext& ctx, RunSetup& setup, const Json& line) {
  // write_line marks everything as journaled, so the counts are put back afterwards: with 3 of 5
  // errors journaled it sets 5, and this returns it to 3.
  const std::size_t errors = setup.journaled_errors;
  const std::size_t files = setup.journaled_files;
  write_line(ctx, setup, line);
  setup.journaled_errors = errors;
  setup.journaled_files = files;
}

Json archive_page_json(const WaczPage& page) {
  Json out = Json::object();
  out["url"] = page.url;
  out["ts"] = page.ts;
  out["title"] = page.title;
  out["completeness"] = page.completeness ? to_json(*page.completeness) : Json();
  return out;
}

std::optional<WaczPage> archive_page_from_json(const Json& json) {
  // Only the address is required. The null that finish_page writes for a page without an archive
  // entry is not an object, so it reads back as no value.
  if (!json.is_object() || !json.contains("url") || !json["url"].is_string()) return std::nullopt;
  WaczPage page;
  page.url = json["url"].get<std::string>();
  if (json.contains("ts") && json["ts"].is_string()) page.ts = json["ts"].get<std::string>();
  if (json.contains("title") && json["title"].is_string()) page.title = json["title"].get<std::string>();
  if (json.contains("completeness") && !json["completeness"].is_null()) {
    page.completeness = completeness_from_json(json["completeness"]);
  }
  return page;
}

// An absent key or a value that is not a list gives an empty list, and items that are not texts
// are skipped.
std::vector<std::string> texts_of(const Json& line, const char* key) {
  std::vector<std::string> out;
  if (!line.contains(key) || !line[key].is_array()) return out;
  for (const Json& item : line[key]) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<long long> whole_of(const Json& line, const char* key) {
  if (!line.contains(key) || !line[key].is_number_integer()) return std::nullopt;
  return line[key].get<long long>();
}

// An absent text and an empty one look the same to the caller, which is why read_journal_state
// tests the required ones with empty().
std::string text_of(const Json& line, const char* key) {
  if (!line.contains(key) || !line[key].is_string()) return {};
  return line[key].get<std::string>();
}

}  // namespace

// Works on a copy, so the caller's configuration keeps its passwords. The addresses are stripped
// everywhere, since a proxy address can hold a user name and password of its own.
Json config_without_secrets(const Json& cfg) {
  Json out = cfg;
  if (out.is_object() && out.contains("tor") && out["tor"].is_object()) out["tor"].erase("password");
  if (out.is_object() && out.contains("queue") && out["queue"].is_object()) out["queue"].erase("password");
  strip_addresses(out);
  return out;
}

// Takes the value of the latest stage reached: with three finished pages it is the third one's,
// even when that is empty, and never an earlier page's.
std::optional<long long> JournalState::warc_end() const {
  if (!finished.empty()) return finished.back().warc_end;
  if (crawled) return crawl_warc_end;
  return start_warc_end;
}

// Throws when the journal cannot be read, has no usable start line or has a damaged crawl line. A
// page line out of order only ends the list of finished pages. Lines of a kind with no branch
// here, such as "resume", are passed over.
JournalState read_journal_state(const fs::path& path) {
  const JournalLines read = read_journal(path);
  if (!read.error.empty()) throw std::runtime_error(read.error);
  JournalState state;
  bool started = false;
  bool pages_in_order = true;
  for (const Json& line : read.lines) {
    const std::string kind = text_of(line, "journal");
    if (kind == "start" && !started) {
      started = true;
      state.run_id = text_of(line, "run_id");
      state.started_at = text_of(line, "started_at");
      state.start_url = text_of(line, "start_url");
      state.base = text_of(line, "base");
      const std::optional<RunSettings> settings =
          line.contains("settings") ? settings_from_json(line["settings"]) : std::nullopt;
      // Without settings, run id or base folder there is nothing to resume from, so the whole
      // journal is refused.
      if (!settings || state.run_id.empty() || state.base.empty()) {
        throw std::runtime_error("The start line of " + path.string() + " cannot be read");
      }
      state.settings = *settings;
      state.config = line.contains("config") ? line["config"] : Json::object();
      state.start_errors = texts_of(line, "errors");
      state.start_warc_end = whole_of(line, "warc_end");
    } else if (!started) {
      // A journal must begin with its start line; leaving the loop here leads to the "has no start
      // line" error below.
      break;
    } else if (kind == "crawl" && !state.crawled) {
      state.crawled = true;
      if (line.contains("pages") && line["pages"].is_array()) {
        for (const Json& page : line["pages"]) {
          const std::string url = text_of(page, "url");
          const std::optional<long long> depth = whole_of(page, "depth");
          // One unreadable page refuses the journal, because skipping it would shift the place of
          // every page after it.
          if (url.empty() || !depth)
            throw std::runtime_error("A page of the crawl line of " + path.string() + " cannot be read");
          state.pages.emplace_back(url, *depth);
        }
      }
      if (line.contains("crawl_log") && line["crawl_log"].is_array()) {
        for (const Json& entry : line["crawl_log"]) {
          std::optional<CrawlEntry> read_entry = crawl_entry_from_json(entry);
          if (!read_entry) throw std::runtime_error("The crawl log of " + path.string() + " cannot be read");
          state.crawl_log.push_back(std::move(*read_entry));
        }
      }
      state.crawl_errors = texts_of(line, "errors");
      state.crawl_warc_end = whole_of(line, "warc_end");
    } else if (kind == "page" && state.crawled && pages_in_order) {
      FinishedPage finished;
      finished.number = whole_of(line, "number").value_or(0);
      std::optional<PageResult> page = line.contains("page") ? page_from_json(line["page"]) : std::nullopt;
      // Pages are finished in their order; anything else was never written by a run.
      if (!page || finished.number != static_cast<long long>(state.finished.size()) + 1) {
        // Later page lines are ignored too, so that the finished pages stay an unbroken run from
        // 1; queue and end lines are still read.
        pages_in_order = false;
        continue;
      }
      finished.page = std::move(*page);
      if (line.contains("files") && line["files"].is_array()) {
        for (const Json& file : line["files"]) {
          // A file entry that cannot be read is left out, but the page still counts as finished.
          if (std::optional<FileResult> read_file = file_from_json(file))
            finished.files.push_back(std::move(*read_file));
        }
      }
      finished.errors = texts_of(line, "errors");
      if (line.contains("archive_page")) finished.archive_page = archive_page_from_json(line["archive_page"]);
      finished.warc_end = whole_of(line, "warc_end");
      state.finished.push_back(std::move(finished));
    } else if (kind == "queue") {
      QueueJournal queue;
      queue.url = text_of(line, "url");
      queue.token = text_of(line, "token");
      queue.names = texts_of(line, "names");
      // The last queue line with a token wins; one without a token leaves the earlier one in
      // place.
      if (!queue.token.empty()) state.queue = std::move(queue);
    } else if (kind == "end") {
      // A stopped run wrote its files but left pages to capture: it may still be resumed.
      state.ended = !(line.contains("stopped") && line["stopped"].is_boolean() && line["stopped"].get<bool>());
    }
  }
  if (!started) throw std::runtime_error(path.string() + " has no start line");
  return state;
}

Result<JournalState> resumable_run(const fs::path& log) {
  // With an error code, a path that cannot be examined counts as no regular file instead of
  // throwing.
  std::error_code ec;
  if (!fs::is_regular_file(log, ec)) return Failure{"no such run log: " + log.string()};
  const fs::path journal = journal_path_of_log(log);
  if (!fs::is_regular_file(journal, ec)) {
    return Failure{"the run log " + log.string() + " has no journal beside it (" + journal.filename().string() +
                   "), so it cannot be resumed"};
  }
  // Tested before the reading, so that a journal another run is still adding to is refused first.
  if (journal_in_use(journal)) return Failure{"the run of " + log.filename().string() + " is still going on"};
  JournalState read;
  try {
    read = read_journal_state(journal);
  } catch (const std::exception& e) {
    return Failure{std::string("the journal cannot be read: ") + e.what()};
  }
  // Run id "7" must belong to "run_7.json"; a log that was renamed, or paired with another run's
  // journal, is refused.
  if ("run_" + read.run_id + ".json" != log.filename().string()) {
    return Failure{"the journal " + journal.string() + " belongs to run " + read.run_id + ", not to " +
                   log.filename().string()};
  }
  if (read.ended) {
    return Failure{"run " + read.run_id +
                   " has already finished (it captured every page); only a run that was stopped or "
                   "interrupted can be resumed"};
  }
  return read;
}

void journal_start(RunContext& ctx, RunSetup& setup) {
  Json line = Json::object();
  line["journal"] = "start";
  line["run_id"] = setup.run_id;
  line["started_at"] = setup.payload.started_at;
  line["start_url"] = setup.payload.settings.url;
  line["base"] = setup.base.string();
  line["settings"] = to_json(setup.payload.settings);
  // The passwords are removed inside the guarded call, so only the stripped copy leaves it.
  line["config"] = ctx.cfg.with([](const Json& cfg) { return config_without_secrets(cfg); });
  line["errors"] = new_errors(setup);
  line["warc_end"] = or_null(warc_end_now(setup));
  write_line(ctx, setup, line);
}

void journal_crawl(RunContext& ctx, RunSetup& setup, const PageList& pages) {
  Json line = Json::object();
  line["journal"] = "crawl";
  line["pages"] = Json::array();
  // The order of the pages is kept, as the place in this list is all that orders them when the
  // journal is read back.
  for (const auto& [url, depth] : pages) line["pages"].push_back(Json{{"url", url}, {"depth", depth}});
  line["crawl_log"] = Json::array();
  for (const CrawlEntry& entry : setup.payload.crawl_log) line["crawl_log"].push_back(to_json(entry));
  line["errors"] = new_errors(setup);
  line["warc_end"] = or_null(warc_end_now(setup));
  write_line(ctx, setup, line);
}

void journal_resume(RunContext& ctx, RunSetup& setup, long long pages_done) {
  Json line = Json::object();
  line["journal"] = "resume";
  line["pages_done"] = pages_done;
  // The resume's own note stays for the next line, which a later resume reads back.
  write_line_without_errors(ctx, setup, line);
}

// The errors and files still pending are left for the next page line, because read_journal_state
// takes none from a queue line.
void journal_queue(RunContext& ctx, RunSetup& setup, const std::string& url, const std::string& token,
                   const std::vector<std::string>& names) {
  Json line = Json::object();
  line["journal"] = "queue";
  line["url"] = url;
  line["token"] = token;
  line["names"] = names;
  write_line_without_errors(ctx, setup, line);
}

void journal_end(RunContext& ctx, RunSetup& setup, bool stopped) {
  Json line = Json::object();
  line["journal"] = "end";
  line["stopped"] = stopped;
  write_line(ctx, setup, line);
}

// Call it once for each page, after its result was added to the payload, with idx counting up from
// 1: the line takes the last recorded page, and the reader drops pages whose numbers do not follow
// on.
void finish_page(RunContext& ctx, RunSetup& setup, long long idx) {
  if (setup.journal && setup.journal->is_open() && !setup.payload.pages.empty()) {
    Json line = Json::object();
    line["journal"] = "page";
    line["number"] = idx;
    line["page"] = to_json(setup.payload.pages.back());
    line["files"] = Json::array();
    // Starts at the first file not yet journaled, so the line carries the files added since the
    // last line that counted them.
    for (std::size_t i = setup.journaled_files; i < setup.payload.files.size(); ++i) {
      line["files"].push_back(to_json(setup.payload.files[i]));
    }
    line["errors"] = new_errors(setup);
    line["archive_page"] = setup.archive_page ? archive_page_json(*setup.archive_page) : Json();
    line["warc_end"] = or_null(warc_end_now(setup));
    write_line(ctx, setup, line);
  }
  // Cleared even when no journal is open, so that a next page without an archive entry does not
  // take over this one's. It must follow the line above, which still reads it.
  setup.archive_page.reset();
  save_progress(ctx, setup);
}

}  // namespace skimrook
