#include "queue_scheduler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "download_stage.h"
#include "output_folder.h"
#include "page_capture.h"
#include "queue_capture.h"
#include "run_journal.h"
#include "run_queue.h"
#include "run_saving.h"
#include "utf8.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kStoppedByUser = "Run stopped by user.";
// How many pages go into the stream in one round trip.
constexpr std::size_t kPagesPerBatch = 500;

// The page number of a stream ID made from it ("12-0" -> 12).
long long number_of_id(const std::string& id) {
  const auto dash = id.find('-');
  return read_decimal(id.substr(0, dash)).value_or(0);
}

// A reserved screenshot name and the file that holds it.
struct HeldName {
  std::string name;
  FileId id;
};

class Coordinated final : public CaptureScheduler {
 public:
  Coordinated(RunContext& ctx, RunSetup& setup, HttpClient& client, std::string stream_tag)
      : ctx_(ctx), setup_(setup), client_(client), stream_tag_(std::move(stream_tag)) {}

  void capture_all(const PageList& pages, std::size_t done) override {
    const Result<RedisAddress> address = parse_redis_url(ctx_.request.queue);
    address_ = address.value();
    queue_ = ctx_.cfg.with([](const Json& cfg) { return read_queue_settings(cfg); });
    pages_ = &pages;
    total_ = static_cast<long long>(pages.size());
    // Redis may be away for a while: the run waits for it, unless it is stopped meanwhile.
    link_.emplace(address_, queue_.password, ctx_.stop_flag, [this](std::string line) { ctx_.log(std::move(line)); });

    hold_names(done);
    publish(done);

    StopFlag captures_end;
    QueueService own;
    own.address = address_;
    own.password = queue_.password;
    own.base = setup_.base;
    own.executable = ctx_.capture_executable;
    own.tor = local_tor(ctx_.live, setup_.proxy_server.value_or(ctx_.request.socks_proxy));
    own.slots = ctx_.cfg.with([](const Json& cfg) { return read_capture_schedule(cfg); }).parallel_captures;
    own.role = "coordinator";
    own.only = run_;
    std::thread captures([&] {
      try {
        serve_queue(own, captures_end, [this](std::string line) { ctx_.log(std::move(line)); });
      } catch (const std::exception& e) {
        ctx_.log(std::string("The coordinator's own captures ended: ") + e.what());
      }
    });
    struct EndCaptures {
      StopFlag& end;
      std::thread& thread;
      ~EndCaptures() {
        end.set();
        if (thread.joinable()) thread.join();
      }
    } end_captures{captures_end, captures};

    next_ = static_cast<long long>(done) + 1;
    try {
      collect(done);
    } catch (const RedisUnavailable&) {
      // Stopped while Redis was away: what was recorded stays, and the run can be resumed.
      ctx_.log("The run ends without Redis: its pages not recorded can be captured by resuming it.");
    }
    captures_end.set();
    if (captures.joinable()) captures.join();
    finish();
    if (stopped_) setup_.payload.errors.push_back(kStoppedByUser);
  }

 private:
  QueueLink& link() { return *link_; }

  // Each page's screenshot name, reserved before any capture so that the captures' records name
  // the file the run keeps. A resumed run keeps the names its journal gives, except where a file
  // already took the place of a reservation (a page recorded after a stop): that page gets a new
  // name.
  void hold_names(std::size_t done) {
    const OpenFolders& open = *setup_.open;
    if (!open.screenshots) throw std::runtime_error("The screenshots folder cannot be used: " + open.screenshots_error);
    const OutputFolder& folder = *open.screenshots;
    names_.assign(pages_->size(), HeldName{});
    const bool known = setup_.resumed && setup_.resumed->queue;
    if (known)
      run_ = QueueRun{setup_.run_id, setup_.resumed->queue->token};
    else
      run_ = QueueRun{setup_.run_id, new_queue_token()};
    bool renamed = !known;
    for (std::size_t i = done; i < pages_->size(); ++i) {
      const std::string wanted = screenshot_name(static_cast<long long>(i) + 1, (*pages_)[i].first);
      if (known && i < setup_.resumed->queue->names.size()) {
        const std::string& name = setup_.resumed->queue->names[i];
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_size == 0) {
          names_[i] = HeldName{name, hold_existing(folder, name).id};
          continue;
        }
        renamed = true;
      }
      Reservation reserved = reserve_name(folder, wanted);
      names_[i] = HeldName{reserved.name, reserved.id};
    }
    if (renamed) {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < names_.size(); ++i) {
        names.push_back(i < done && known && i < setup_.resumed->queue->names.size() ? setup_.resumed->queue->names[i]
                                                                                     : names_[i].name);
      }
      journal_queue(ctx_, setup_, redis_url(address_), run_.token, names);
    }
  }

  QueuedPage queued(long long number) const {
    const auto& [url, depth] = (*pages_)[static_cast<std::size_t>(number - 1)];
    return QueuedPage{number, url, depth, queue_host(url), names_[static_cast<std::size_t>(number - 1)].name};
  }

  // A Redis that evicts keys when its memory is full, or keeps no append-only file, can lose the
  // run's queue: said once in the Live Log, where the server lets us read its settings.
  void warn_of_redis_settings() {
    const auto setting = [this](const char* name) -> std::optional<std::string> {
      const RedisReply reply = link().call({"CONFIG", "GET", name});
      if (!reply.is_array() || reply.items.size() < 2) return std::nullopt;
      return reply.items[1].text;
    };
    const std::string where = "Redis at " + redis_url(address_);
    if (const auto policy = setting("maxmemory-policy"); policy && *policy != "noeviction") {
      ctx_.log(where + " evicts keys when its memory is full (maxmemory-policy " + *policy +
               "): pages of the run could be lost; set maxmemory-policy noeviction.");
    }
    if (const auto appendonly = setting("appendonly"); appendonly && *appendonly != "yes") {
      ctx_.log(where + " keeps no append-only file: a restart of it would lose the run's queue; set appendonly yes.");
    }
  }

  // The run's settings, marker and stream, for the workers.
  void publish(std::size_t done) {
    warn_of_redis_settings();
    write_queue_marker(setup_.base, run_);
    RunAbout about;
    about.run_id = setup_.run_id;
    about.browser = setup_.browser_section;
    about.tor = setup_.payload.settings.tor_enabled;
    about.rotate = ctx_.live.rotate_before_each_page() && ctx_.live.tor_enabled();
    about.stream_tag = stream_tag_;
    about.archive = static_cast<bool>(setup_.archive);
    about.max_response_bytes = setup_.evidence.max_response_bytes;
    about.max_page_bytes = setup_.evidence.max_page_bytes;
    about.screenshots = fs::relative(setup_.folders.screenshots, setup_.base).string();
    about.archives = setup_.archive ? fs::relative(setup_.folders.archives, setup_.base).string() : std::string();
    about.lease_ms = queue_.lease_ms;
    about.host_captures = queue_.host_captures;
    lease_ms_ = about.lease_ms;
    if (about.screenshots.empty() || about.screenshots.starts_with("..")) {
      throw std::runtime_error("The screenshots folder must be inside the Output Base Dir for a run on Redis");
    }
    if (setup_.archive && (about.archives.empty() || about.archives.starts_with(".."))) {
      throw std::runtime_error("The archive folder must be inside the Output Base Dir for a run on Redis");
    }
    for (const char* part : {"pages", "again"}) {
      const RedisReply made = link().call({"XGROUP", "CREATE", run_.key(part), kQueueGroup, "0", "MKSTREAM"});
      if (made.is_error() && !made.text.starts_with("BUSYGROUP")) {
        throw std::runtime_error("Redis refused the run's stream: " + made.text);
      }
    }
    (void)link().call_all({{"SET", run_.key("about"), to_json(about).dump()}, {"DEL", run_.key("stop")}});

    // Pages already in the stream (a coordinator resumed) are not added again.
    long long last = static_cast<long long>(done);
    const RedisReply top = link().call({"XREVRANGE", run_.key("pages"), "+", "-", "COUNT", "1"});
    if (top.is_array() && !top.items.empty()) last = std::max(last, number_of_id(top.items[0].items[0].text));
    std::vector<std::vector<std::string>> batch;
    for (long long n = last + 1; n <= total_; ++n) {
      std::vector<std::string> add{"XADD", run_.key("pages"), std::to_string(n) + "-0"};
      const std::vector<std::string> fields = queued_page_fields(queued(n));
      add.insert(add.end(), fields.begin(), fields.end());
      batch.push_back(std::move(add));
      if (batch.size() == kPagesPerBatch || n == total_) {
        for (const RedisReply& reply : link().call_all(batch)) {
          if (reply.is_error()) throw std::runtime_error("Redis refused a page of the run: " + reply.text);
        }
        batch.clear();
      }
    }
    (void)link().call_all({{"SET", run_.key("complete"), "1"}, {"SADD", kQueueRunsKey, run_.member()}});
    const long long left = total_ - static_cast<long long>(done);
    ctx_.log("Run " + setup_.run_id + " is on Redis at " + redis_url(address_) + ": " + std::to_string(left) +
             (left == 1 ? " page" : " pages") + " to capture.");
  }

  fs::path on_disk(const std::string& relative) const { return setup_.base / relative; }

  // Whether the files a result names are still there.
  bool usable(const QueueResult& result) const {
    std::error_code ec;
    if (!result.png.empty() && !fs::is_regular_file(on_disk(result.png), ec)) return false;
    if (!result.warc.empty() && !fs::is_regular_file(on_disk(result.warc), ec)) return false;
    return true;
  }

  void remove_files(const QueueResult& result) const {
    std::error_code ec;
    if (!result.png.empty()) fs::remove(on_disk(result.png), ec);
    if (!result.warc.empty()) fs::remove(on_disk(result.warc), ec);
  }

  // Puts a page into the `again` stream, for a capture anew.
  void queue_again(long long number) {
    std::vector<std::string> add{"XADD", run_.key("again"), "*"};
    const std::vector<std::string> fields = queued_page_fields(queued(number));
    add.insert(add.end(), fields.begin(), fields.end());
    (void)link().call(add);
  }

  // The first result of each page is taken; any other has its files removed. A stopped page is
  // taken only while this run is stopping itself; one left by an earlier stop is captured anew.
  void take(QueueResult result) {
    const long long n = result.number;
    if (n < 1 || n > total_) return;
    if (result.page.status == PageStatus::stopped && !stopped_ && n >= next_ && arrived_.count(n) == 0) {
      // While the backlog of a resumed run is read, queue_the_missing queues such pages again.
      if (!reading_backlog_) queue_again(n);
      return;
    }
    const auto same_files = [&](const QueueResult& kept) { return kept.png == result.png && kept.warc == result.warc; };
    if (n < next_) {
      // Recorded already: the files of the result it was recorded from are gone, so these are
      // another result's (or none).
      remove_files(result);
      return;
    }
    if (const auto it = arrived_.find(n); it != arrived_.end()) {
      if (!same_files(it->second)) remove_files(result);
      return;
    }
    if (!usable(result)) {
      // Its files are gone (a coordinator cut short while it recorded them): captured anew.
      if (!reading_backlog_) queue_again(n);
      return;
    }
    arrived_.emplace(n, std::move(result));
  }

  // Reads the results stream from where it was read last; true when it gave any.
  bool read_results(long long block_ms) {
    std::vector<std::string> read{"XREAD", "COUNT", "200"};
    if (block_ms > 0) {
      read.emplace_back("BLOCK");
      read.push_back(std::to_string(block_ms));
    }
    read.insert(read.end(), {"STREAMS", run_.key("results"), last_result_});
    const RedisReply reply = link().call(read);
    if (!reply.is_array() || reply.items.empty()) return false;
    bool any = false;
    for (const RedisReply& stream : reply.items) {
      if (!stream.is_array() || stream.items.size() < 2) continue;
      for (const RedisReply& entry : stream.items[1].items) {
        if (!entry.is_array() || entry.items.size() < 2) continue;
        last_result_ = entry.items[0].text;
        any = true;
        if (std::optional<QueueResult> result = queue_result_from_fields(entry.items[1])) take(std::move(*result));
      }
    }
    return any;
  }

  // The page numbers pending in the group of `part` (held by some consumer).
  std::set<long long> pending_numbers(const char* part) {
    std::set<long long> out;
    const std::string stream = run_.key(part);
    const RedisReply pending = link().call({"XPENDING", stream, kQueueGroup, "-", "+", "1000000"});
    for (const RedisReply& item : pending.items) {
      if (!item.is_array() || item.items.empty()) continue;
      out.insert(entry_number(stream, item.items[0].text));
    }
    return out;
  }

  long long entry_number(const std::string& stream, const std::string& id) {
    if (stream == run_.key("pages")) return number_of_id(id);
    const RedisReply entry = link().call({"XRANGE", stream, id, id});
    if (!entry.is_array() || entry.items.empty() || entry.items[0].items.size() < 2) return 0;
    const std::optional<QueuedPage> page = queued_page_from_fields(entry.items[0].items[1]);
    return page ? page->number : 0;
  }

  // The page numbers in the stream of `part` not yet delivered to anyone.
  std::set<long long> undelivered_numbers(const char* part) {
    std::set<long long> out;
    const std::string stream = run_.key(part);
    std::string delivered = "0-0";
    const RedisReply groups = link().call({"XINFO", "GROUPS", stream});
    for (const RedisReply& group : groups.items) {
      const std::optional<std::string> name = field_of(group, "name");
      if (name && *name == kQueueGroup) delivered = field_of(group, "last-delivered-id").value_or("0-0");
    }
    const RedisReply rest = link().call({"XRANGE", stream, "(" + delivered, "+"});
    for (const RedisReply& entry : rest.items) {
      if (!entry.is_array() || entry.items.size() < 2) continue;
      if (const std::optional<QueuedPage> page = queued_page_from_fields(entry.items[1])) out.insert(page->number);
    }
    return out;
  }

  // A resumed run: every page not finished that has no result, no holder and no turn still to come
  // (a stopped page, or one whose result Redis lost) is queued again.
  void queue_the_missing(std::size_t done) {
    std::set<long long> covered;
    for (const auto& [n, result] : arrived_) covered.insert(n);
    for (const char* part : {"pages", "again"}) {
      for (long long n : pending_numbers(part)) covered.insert(n);
      for (long long n : undelivered_numbers(part)) covered.insert(n);
    }
    long long again = 0;
    for (long long n = static_cast<long long>(done) + 1; n <= total_; ++n) {
      if (covered.count(n) != 0) continue;
      queue_again(n);
      ++again;
    }
    if (again > 0) ctx_.log(std::to_string(again) + " pages of the interrupted run are queued again.");
  }

  void collect(std::size_t done) {
    if (setup_.resumed) {
      reading_backlog_ = true;
      while (read_results(0)) {
      }
      reading_backlog_ = false;
      queue_the_missing(done);
    }
    Clock::time_point stop_ends{};
    auto looked = Clock::now();
    while (next_ <= total_) {
      // A Redis that came back without the run (its data lost) is given the run again: the pages
      // not recorded go back into the stream, and the first result of each still wins.
      if (!stopped_ && Clock::now() - looked >= std::chrono::seconds(5)) {
        looked = Clock::now();
        if (link().call({"EXISTS", run_.key("about")}).integer == 0) {
          ctx_.log("Redis at " + redis_url(address_) + " lost run " + setup_.run_id + "; its pages are queued again.");
          publish(static_cast<std::size_t>(next_ - 1));
        }
      }
      if (!stopped_ && ctx_.stop_flag.is_set()) {
        stopped_ = true;
        (void)link().call({"SET", run_.key("stop"), "1"});
        // The captures in progress end at once and hand in their stopped pages; a worker that died
        // meanwhile holds its page until its lease runs out.
        stop_ends = Clock::now() + std::chrono::milliseconds(lease_ms_) + std::chrono::seconds(5);
      }
      (void)read_results(stopped_ ? 200 : 500);
      while (arrived_.count(next_) != 0) record(next_++);
      if (stopped_) {
        if (Clock::now() >= stop_ends) break;
        if (pending_numbers("pages").empty() && pending_numbers("again").empty() && arrived_.count(next_) == 0) {
          // Nothing is held any more: what arrives now is only what was handed in already.
          while (read_results(0)) {
          }
          while (arrived_.count(next_) != 0) record(next_++);
          break;
        }
      }
    }
  }

  // Records page `n`, whose result arrived and whose pages before it are recorded.
  void record(long long n) {
    QueueResult result = std::move(arrived_.at(n));
    arrived_.erase(n);
    const auto& [url, depth] = (*pages_)[static_cast<std::size_t>(n - 1)];
    const HeldName& held = names_[static_cast<std::size_t>(n - 1)];
    ctx_.emit(CaptureStartedEvent{n, total_, url});
    PageResult page = std::move(result.page);
    page.screenshot = (setup_.folders.screenshots / held.name).string();
    if (!result.png.empty()) {
      try {
        PendingFile file(*setup_.open->screenshots, held.name);
        file.copy_from(on_disk(result.png));
        (void)file.place_over(held.name, held.id);
      } catch (const std::exception& e) {
        say_if_disk_full(ctx_, setup_, e);
        page.status = PageStatus::error;
        page.error = e.what();
      }
    }
    if (setup_.archive && !result.warc.empty()) setup_.archive->take_page_file(on_disk(result.warc), false);
    record_page(ctx_, setup_, std::move(page), depth, n, total_, url, std::move(result.notes),
                std::move(result.completeness));
    if (!stopped_) {
      download_after_page(ctx_, setup_, client_, url);
      finish_page(ctx_, setup_, n);
      (void)link().call(
          {"HSET", run_.key("recorded"), std::to_string(n), result.consumer + ":" + std::to_string(result.delivery)});
    }
    remove_files(result);
  }

  // The run leaves Redis: a finished run with all its keys, a stopped one only from the set of runs
  // (a resumed coordinator goes on with its streams). The hidden files of deliveries never recorded
  // are removed once the run is finished.
  void finish() {
    try {
      (void)link().call({"SREM", kQueueRunsKey, run_.member()});
      if (stopped_ || next_ <= total_) return;
      std::vector<std::string> del{"DEL"};
      for (const char* part : {"about", "pages", "again", "complete", "results", "recorded", "reasons", "stop"}) {
        del.push_back(run_.key(part));
      }
      // The slots of the run's hosts, which a worker that was killed may still hold.
      std::set<std::string> hosts;
      for (const auto& [url, depth] : *pages_) hosts.insert(queue_host(url));
      for (const std::string& host : hosts) del.push_back(run_.key("host:" + host));
      (void)link().call(del);
    } catch (const RedisUnavailable&) {
      return;
    }
    std::error_code ec;
    fs::remove(queue_marker_path(setup_.base, run_.run_id), ec);
    for (const fs::path& folder : {setup_.folders.screenshots, setup_.folders.archives}) {
      if (folder.empty()) continue;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_queue_file_of(it->path().filename().string(), setup_.run_id)) fs::remove(it->path(), ec);
      }
    }
  }

  RunContext& ctx_;
  RunSetup& setup_;
  HttpClient& client_;
  std::string stream_tag_;
  RedisAddress address_;
  QueueSettings queue_;
  std::optional<QueueLink> link_;
  QueueRun run_;
  const PageList* pages_ = nullptr;
  long long total_ = 0;
  long long lease_ms_ = kDefaultLeaseMs;
  std::vector<HeldName> names_;
  std::map<long long, QueueResult> arrived_;
  std::string last_result_ = "0-0";
  long long next_ = 1;
  bool stopped_ = false;
  bool reading_backlog_ = false;  // reading what was handed in while a resumed run was away
};

}  // namespace

std::unique_ptr<CaptureScheduler> make_queue_scheduler(RunContext& ctx, RunSetup& setup, HttpClient& client,
                                                       const std::string& stream_tag) {
  return std::make_unique<Coordinated>(ctx, setup, client, stream_tag);
}

}  // namespace skimrook
