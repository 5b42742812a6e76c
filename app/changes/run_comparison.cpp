#include "run_comparison.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ascii.h"
#include "cores.h"
#include "file_io.h"
#include "json_style.h"
#include "png_size.h"
#include "sha256.h"
#include "text_diff.h"
#include "unique_fd.h"
#include "url.h"
#include "wacz.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// A run log larger than this is not one the program writes.
constexpr long long kMaxLogBytes = 256LL * 1024 * 1024;

// The whole file, read without following a link in its own name; nullopt on any failure.
std::optional<std::string> read_small_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxLogBytes) return std::nullopt;
  std::string out;
  if (!read_to_end(fd.get(), out, static_cast<std::size_t>(kMaxLogBytes))) return std::nullopt;
  return out;
}

// The id of a run log's name: "run_<id>.json" where the id is a run id as now_stamp writes it,
// "YYYY-MM-DD_HHMMSS"; nullopt for any other name (run_<id>.changes.json among them).
std::optional<std::string> run_id_of_log_name(std::string_view name) {
  if (!name.starts_with("run_") || !name.ends_with(".json")) return std::nullopt;
  const std::string_view id = name.substr(4, name.size() - 4 - 5);
  constexpr std::string_view kShape = "dddd-dd-dd_dddddd";
  if (id.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (kShape[i] == 'd' ? !is_ascii_digit(id[i]) : id[i] != kShape[i]) return std::nullopt;
  }
  return std::string(id);
}

bool is_regular_file_here(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Whether the two files hold the same bytes, told without reading them where their sizes differ
// or they are one file, else by their SHA-256. False too when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  try {
    const UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fa.get() < 0 || fb.get() < 0) return false;
    struct stat sa {};
    struct stat sb {};
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) {
      return false;
    }
    if (sa.st_size != sb.st_size) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    return sha256_of_fd(fa.get(), a.string()).raw == sha256_of_fd(fb.get(), b.string()).raw;
  } catch (const std::exception&) {
    return false;
  }
}

// Two screenshots of the same bytes are the same picture: nothing changed, and decoding them (a
// fifth of a second for a tall page) would only say so. That holds for bytes that are a picture at
// all: a file that is not a PNG is decoded, and fails, as any other.
bool same_picture_unread(const fs::path& before, const fs::path& after) {
  return same_bytes(before, after) && png_size(after).has_value();
}

// The two captures of one page compared field by field.
PageChange compare_page(const PageResult& before, const PageResult& after, const RunTexts& texts,
                        const ScreenshotDiffSettings& settings) {
  PageChange change;
  change.url = after.url_requested;
  change.before = before;
  change.after = after;
  if (before.status != after.status) change.what.emplace_back("status");
  if (before.url_final != after.url_final) change.what.emplace_back("url_final");

  // A failed capture has no picture or text worth comparing, nor does a page whose earlier
  // picture is gone: such a page is compared on its status and final URL alone.
  const bool both_captured = before.status == PageStatus::success && after.status == PageStatus::success;
  const bool pictures = both_captured && !before.screenshot.empty() && !after.screenshot.empty() &&
                        is_regular_file_here(before.screenshot) && is_regular_file_here(after.screenshot);
  if (!both_captured || !pictures) return change;

  if (before.title != after.title) change.what.emplace_back("title");

  if (texts.before && texts.after) {
    const std::string key = page_key(after.url_requested);
    const auto old_text = texts.before->find(key);
    const auto new_text = texts.after->find(key);
    if (old_text != texts.before->end() && new_text != texts.after->end()) {
      TextDiff lines = diff_lines(old_text->second, new_text->second);
      change.text_added = static_cast<long long>(lines.added.size());
      change.text_removed = static_cast<long long>(lines.removed.size());
      if (!lines.empty()) change.what.emplace_back("text");
      if (lines.added.size() > kShownTextLines) lines.added.resize(kShownTextLines);
      if (lines.removed.size() > kShownTextLines) lines.removed.resize(kShownTextLines);
      change.lines_added = std::move(lines.added);
      change.lines_removed = std::move(lines.removed);
    }
  }

  if (same_picture_unread(before.screenshot, after.screenshot)) {
    change.changed_fraction = 0.0;
    return change;
  }
  try {
    const ScreenshotDiff pictures_diff = compare_screenshots(before.screenshot, after.screenshot, settings);
    change.changed_fraction = pictures_diff.changed_fraction;
    change.regions = pictures_diff.regions;
    if (pictures_diff.changed()) change.what.emplace_back("screenshot");
  } catch (const std::exception&) {
    // A picture that cannot be read is not compared; the other fields stand.
  }
  return change;
}

// Each pair compared, on `threads` threads side by side (0: one a core), each result in its
// pair's place whatever order they end in. The first exception a comparison lets out is thrown
// here once every thread has ended.
std::vector<PageChange> compare_side_by_side(const std::vector<std::pair<const PageResult*, const PageResult*>>& pairs,
                                             const RunTexts& texts, const ScreenshotDiffSettings& settings,
                                             unsigned threads) {
  std::vector<PageChange> out(pairs.size());
  if (threads == 0) threads = usable_cores();
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, pairs.size()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  const auto work = [&] {
    for (std::size_t i = next++; i < pairs.size() && !failed; i = next++) {
      try {
        out[i] = compare_page(*pairs[i].first, *pairs[i].second, texts, settings);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
        failed = true;
      }
    }
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& thread : pool) thread.join();
  }
  if (first_error) std::rethrow_exception(first_error);
  return out;
}

}  // namespace

std::string page_key(std::string_view url) {
  try {
    return normalize_url(url, true);
  } catch (const std::exception&) {
    return std::string(url);
  }
}

std::optional<RunRecord> read_run_log(const fs::path& path) {
  const std::optional<std::string> text = read_small_file(path);
  if (!text) return std::nullopt;
  try {
    const Json log = parse_json(*text);
    if (!log.is_object()) return std::nullopt;
    RunRecord record;
    if (!log.contains("run_id") || !log["run_id"].is_string()) return std::nullopt;
    record.run_id = log["run_id"].get<std::string>();
    if (log.contains("started_at") && log["started_at"].is_string()) {
      record.started_at = log["started_at"].get<std::string>();
    }
    if (!log.contains("settings") || !log["settings"].is_object()) return std::nullopt;
    const Json& settings = log["settings"];
    if (!settings.contains("url") || !settings["url"].is_string()) return std::nullopt;
    record.settings.url = settings["url"].get<std::string>();
    if (!log.contains("pages") || !log["pages"].is_array()) return std::nullopt;
    for (const Json& page : log["pages"]) {
      std::optional<PageResult> read = page_from_json(page);
      if (!read) return std::nullopt;
      record.pages.push_back(std::move(*read));
    }
    if (log.contains("errors")) {
      if (!log["errors"].is_array()) return std::nullopt;
      for (const Json& error : log["errors"]) {
        if (!error.is_string()) return std::nullopt;
        record.errors.push_back(error.get<std::string>());
      }
    }
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool comparable_run(const RunRecord& record) {
  if (std::find(record.errors.begin(), record.errors.end(), "Run stopped by user.") != record.errors.end()) {
    return false;
  }
  bool captured = false;
  for (const PageResult& page : record.pages) {
    if (page.stopped()) return false;
    if (page.status == PageStatus::success) captured = true;
  }
  return captured;
}

std::optional<EarlierRun> find_earlier_run(const fs::path& logs_dir, std::string_view own_run_id,
                                           std::string_view start_url) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::string> id = run_id_of_log_name(it->path().filename().string());
    if (id && *id != own_run_id) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  const std::string wanted = page_key(start_url);
  for (const std::string& id : ids) {
    if (!is_regular_file_here(logs_dir / ("run_" + id + ".sha256"))) continue;
    const fs::path log = logs_dir / ("run_" + id + ".json");
    std::optional<RunRecord> record = read_run_log(log);
    if (!record || page_key(record->settings.url) != wanted || !comparable_run(*record)) continue;
    return EarlierRun{log, std::move(*record)};
  }
  return std::nullopt;
}

WarcBlockSink page_text_sink(PageTexts& texts) {
  WarcBlockSink sink;
  sink.want = [](const WarcRecordInfo& info) {
    return info.type == "metadata" && ascii_lower(info.content_type).starts_with("application/json");
  };
  sink.take = [&texts](const WarcRecordInfo&, std::string_view block) {
    try {
      const Json provenance = parse_json(block);
      if (!provenance.is_object() || !provenance.contains("url_requested") || !provenance.contains("text")) return;
      const Json& url = provenance["url_requested"];
      const Json& text = provenance["text"];
      if (!url.is_string() || !text.is_string()) return;
      texts[page_key(url.get<std::string>())] = text.get<std::string>();
    } catch (const std::exception&) {
      // A metadata record of another kind.
    }
  };
  return sink;
}

std::optional<PageTexts> texts_from_wacz(const fs::path& wacz) {
  if (!is_regular_file_here(wacz)) return std::nullopt;
  try {
    PageTexts texts;
    const WarcBlockSink sink = page_text_sink(texts);
    // Only the texts are wanted: the records are passed over, not kept, however long the run.
    const WarcRecordVisitor pass_over = [](WarcRecordInfo) {};
    const std::vector<WarcScan> scans = scan_wacz_warcs(wacz, &sink, &pass_over);
    if (scans.empty()) return std::nullopt;
    for (const WarcScan& scan : scans) {
      if (!scan.complete()) return std::nullopt;
    }
    return texts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RunChanges compare_runs(const RunRecord& before, const RunRecord& after, const RunTexts& texts,
                        const ScreenshotDiffSettings& settings, unsigned threads) {
  RunChanges changes;
  changes.run_id = after.run_id;
  changes.compared_with = before.run_id;

  // Each key's first page in each run.
  std::unordered_map<std::string, const PageResult*> earlier;
  std::vector<std::pair<std::string, const PageResult*>> earlier_order;
  for (const PageResult& page : before.pages) {
    std::string key = page_key(page.url_requested);
    if (earlier.try_emplace(key, &page).second) earlier_order.emplace_back(std::move(key), &page);
  }
  std::unordered_set<std::string> later_keys;
  std::vector<std::pair<const PageResult*, const PageResult*>> matched;  // in the later run's order
  for (const PageResult& page : after.pages) {
    std::string key = page_key(page.url_requested);
    if (!later_keys.insert(key).second) continue;
    const auto match = earlier.find(key);
    if (match == earlier.end()) {
      changes.added.push_back({page.url_requested, page.screenshot});
      continue;
    }
    matched.emplace_back(match->second, &page);
  }
  std::vector<PageChange> compared = compare_side_by_side(matched, texts, settings, threads);
  for (PageChange& change : compared) {
    if (change.what.empty()) {
      ++changes.unchanged;
    } else {
      changes.changed.push_back(std::move(change));
    }
  }
  for (const auto& [key, page] : earlier_order) {
    if (!later_keys.contains(key)) changes.removed.push_back({page->url_requested, page->screenshot});
  }
  return changes;
}

}  // namespace skimrook
