#include "queue_capture.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "browser_options.h"
#include "capture_process.h"
#include "output_folder.h"
#include "page_capture.h"
#include "proxy_address.h"
#include "run_request.h"
#include "run_setup.h"
#include "tor_utils.h"
#include "unique_fd.h"
#include "utf8.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often a slot looks again for work when none was left, and for new runs.
constexpr std::chrono::milliseconds kLookAgain{500};
// The captures this process has made, for the names of their files (queue_file_name).
std::atomic<long long> captures_made{0};

// How often a capture in progress looks at its run's stop key.
constexpr std::chrono::milliseconds kStopLook{500};

// A run this machine serves, as its slots share it.
struct ServedRun {
  QueueRun run;
  RunAbout about;
  std::optional<BrowserOptions> browser;  // none when the coordinator's settings cannot be read here
  std::string browser_error;
  std::optional<OutputFolder> screenshots;
  std::string screenshots_error;
};

// The runs this machine serves, found in Redis and kept while they are in its set of runs.
class RunBoard {
 public:
  RunBoard(const QueueService& service, const std::function<void(std::string)>& say) : service_(service), say_(say) {}

  // Looks for runs again when it last looked a while ago; returns the runs served now.
  std::vector<std::shared_ptr<ServedRun>> runs(QueueLink& link) {
    std::lock_guard lock(mutex_);
    if (Clock::now() - looked_ >= kLookAgain) {
      looked_ = Clock::now();
      refresh(link);
    }
    std::vector<std::shared_ptr<ServedRun>> out;
    for (const auto& [member, served] : runs_) out.push_back(served);
    return out;
  }

  [[nodiscard]] bool joined() {
    std::lock_guard lock(mutex_);
    return joined_;
  }

 private:
  void refresh(QueueLink& link) {
    const RedisReply members = link.call({"SMEMBERS", kQueueRunsKey});
    std::set<std::string> present;
    for (const RedisReply& item : members.items) {
      const std::optional<QueueRun> run = QueueRun::from_member(item.text);
      if (!run) continue;
      if (service_.only && !(*service_.only == *run)) continue;
      present.insert(run->member());
      if (runs_.count(run->member()) != 0 || refused_.count(run->member()) != 0) continue;
      if (!has_queue_marker(service_.base, *run)) {
        if (told_.insert(run->member()).second) {
          say_("Run " + run->run_id + " on Redis is not for this machine: its marker is not in " +
               service_.base.string() + ".");
        }
        continue;
      }
      const RedisReply about_text = link.call({"GET", run->key("about")});
      if (about_text.is_nil()) continue;  // not published yet
      const Json about_json = Json::parse(about_text.text, nullptr, false);
      Result<RunAbout> about = run_about_from_json(about_json);
      if (!about.ok()) {
        refused_.insert(run->member());
        say_("Run " + run->run_id + " cannot be served: " + about.error() + ".");
        continue;
      }
      auto served = std::make_shared<ServedRun>();
      served->run = *run;
      served->about = std::move(about).value();
      try {
        served->browser = parse_browser_options(served->about.browser);
      } catch (const std::exception& e) {
        served->browser_error = e.what();
      }
      try {
        served->screenshots.emplace(service_.base / served->about.screenshots);
      } catch (const std::exception& e) {
        served->screenshots_error = e.what();
      }
      runs_[run->member()] = served;
      joined_ = true;
      say_("Serving run " + run->run_id + ".");
    }
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (present.count(it->first) == 0) {
        say_("Run " + it->second->run.run_id + " is over.");
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const QueueService& service_;
  const std::function<void(std::string)>& say_;
  std::mutex mutex_;
  Clock::time_point looked_{};
  std::map<std::string, std::shared_ptr<ServedRun>> runs_;
  std::set<std::string> refused_;
  std::set<std::string> told_;
  bool joined_ = false;
};

// One page taken from a run's stream.
struct TakenPage {
  std::string stream;
  std::string id;
  QueuedPage page;
  long long delivery = 0;
};

// A result handed in whose page the coordinator has not recorded yet.
struct SentResult {
  QueueRun run;
  long long number = 0;
  std::string id;  // its entry in the results stream
  std::vector<std::string> fields;
  long long link_returns = 0;  // the link's returns when it was sent
};

// The entries of an XAUTOCLAIM or XREADGROUP reply for one stream: [[id, fields]...].
std::optional<TakenPage> first_entry(const std::string& stream, const RedisReply& entries) {
  for (const RedisReply& entry : entries.items) {
    if (!entry.is_array() || entry.items.size() < 2 || entry.items[1].is_nil()) continue;
    std::optional<QueuedPage> page = queued_page_from_fields(entry.items[1]);
    TakenPage taken;
    taken.stream = stream;
    taken.id = entry.items[0].text;
    if (page) taken.page = std::move(*page);
    return taken;
  }
  return std::nullopt;
}

// One capture slot of this machine.
class Slot {
 public:
  Slot(const QueueService& service, RunBoard& board, const StopFlag& stop, const std::function<void(std::string)>& say,
       long long index, std::string consumer)
      : index_(index),
        service_(service),
        board_(board),
        stop_(stop),
        say_(say),
        consumer_(std::move(consumer)),
        link_(service.address, service.password, stop, say) {}

  // Serves until stop, or until idle when the service exits then.
  void serve() {
    while (!stop_.is_set()) {
      bool worked = false;
      bool all_done = true;
      try {
        resend_and_forget();
        for (const auto& served : board_.runs(link_)) {
          if (stop_.is_set()) break;
          if (run_stopped(served->run)) continue;
          // A new identity before each page changes the machine's Tor for every capture on it: as
          // on one machine, its pages are then captured one at a time, by the first slot.
          if (served->about.rotate && index_ > 0) continue;
          if (std::optional<TakenPage> taken = take(*served)) {
            worked = true;
            all_done = false;
            work(*served, std::move(*taken));
            break;
          }
          if (!run_finished(served->run)) all_done = false;
        }
        if (!worked && service_.exit_when_idle && board_.joined() && all_done && sent_.empty()) return;
      } catch (const RedisRefused&) {
        throw;
      } catch (const RedisUnavailable&) {
        return;  // stop was set while Redis was away
      } catch (const std::exception& e) {
        // A run that ended under this page (its keys gone), or a reply not as expected: the page
        // is left to its lease, and the slot goes on.
        say_(std::string("A capture slot passed over a failure: ") + e.what());
        wait(kLookAgain);
        continue;
      }
      if (!worked) wait(kLookAgain);
    }
    // Pages taken and not handed in are handed back by work(); results sent stay in Redis.
  }

 private:
  void wait(std::chrono::milliseconds pause) const {
    const auto until = Clock::now() + pause;
    while (Clock::now() < until && !stop_.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  bool run_stopped(const QueueRun& run) { return !link_.call({"GET", run.key("stop")}).is_nil(); }

  // True when every page is in the stream and none is left to take or held by anyone.
  bool run_finished(const QueueRun& run) {
    if (link_.call({"GET", run.key("complete")}).is_nil()) return false;
    for (const char* part : {"pages", "again"}) {
      const RedisReply pending = link_.call({"XPENDING", run.key(part), kQueueGroup});
      if (pending.is_array() && !pending.items.empty() && pending.items[0].integer > 0) return false;
    }
    return true;
  }

  // A page whose lease ran out, else one never delivered; none when nothing is left to take.
  std::optional<TakenPage> take(const ServedRun& served) {
    const std::string lease = std::to_string(served.about.lease_ms);
    for (const char* part : {"pages", "again"}) {
      const std::string stream = served.run.key(part);
      const RedisReply claimed = link_.call({"XAUTOCLAIM", stream, kQueueGroup, consumer_, lease, "0-0", "COUNT", "1"});
      if (claimed.is_array() && claimed.items.size() >= 2) {
        if (std::optional<TakenPage> taken = first_entry(stream, claimed.items[1])) return taken;
      }
    }
    const RedisReply read = link_.call({"XREADGROUP", "GROUP", kQueueGroup, consumer_, "COUNT", "1", "STREAMS",
                                        served.run.key("pages"), served.run.key("again"), ">", ">"});
    if (!read.is_array()) return std::nullopt;
    for (const RedisReply& stream : read.items) {
      if (!stream.is_array() || stream.items.size() < 2) continue;
      if (std::optional<TakenPage> taken = first_entry(stream.items[0].text, stream.items[1])) return taken;
    }
    return std::nullopt;
  }

  // Hands in `result` and acknowledges the page in one transaction.
  // Only while the run is on Redis: a result handed in after its coordinator ended the run would
  // leave a stream that nobody reads, and files that nobody records (they are removed then). WATCH
  // makes the look and the transaction one. False when the run is gone.
  bool hand_in(const ServedRun& served, const TakenPage& taken, const QueueResult& result) {
    SentResult sent;
    sent.run = served.run;
    sent.number = result.number;
    sent.fields = queue_result_fields(result);
    std::vector<std::string> add{"XADD", served.run.key("results"), "*"};
    add.insert(add.end(), sent.fields.begin(), sent.fields.end());
    const std::string about = served.run.key("about");
    for (;;) {
      const std::vector<RedisReply> looked = link_.call_all({{"WATCH", about}, {"EXISTS", about}});
      if (looked.size() < 2 || looked[1].integer == 0) {
        (void)link_.call({"UNWATCH"});
        std::error_code ec;
        if (!result.png.empty()) fs::remove(service_.base / result.png, ec);
        if (!result.warc.empty()) fs::remove(service_.base / result.warc, ec);
        return false;
      }
      const std::vector<RedisReply> replies =
          link_.call_all({{"MULTI"}, add, {"XACK", taken.stream, kQueueGroup, taken.id}, {"EXEC"}});
      // EXEC answers nil when the run's description changed meanwhile: look again.
      if (!replies.empty() && replies.back().is_nil()) continue;
      if (!replies.empty() && replies.back().is_array() && !replies.back().items.empty()) {
        sent.id = replies.back().items[0].text;
      }
      break;
    }
    sent.link_returns = link_.returns();
    sent_.push_back(std::move(sent));
    return true;
  }

  // Results whose page is recorded are forgotten (their files are the coordinator's now). A result
  // that Redis lost while it was away (its append-only file keeps only what reached the disk) is
  // handed in again.
  void resend_and_forget() {
    if (sent_.empty() || Clock::now() - checked_ < std::chrono::seconds(1)) return;
    checked_ = Clock::now();
    for (auto it = sent_.begin(); it != sent_.end();) {
      const RedisReply recorded = link_.call({"HEXISTS", it->run.key("recorded"), std::to_string(it->number)});
      const RedisReply alive = link_.call({"SISMEMBER", kQueueRunsKey, it->run.member()});
      if (recorded.integer == 1 || alive.integer == 0) {
        it = sent_.erase(it);
        continue;
      }
      if (it->link_returns != link_.returns()) {
        const RedisReply kept =
            it->id.empty() ? RedisReply{} : link_.call({"XRANGE", it->run.key("results"), it->id, it->id});
        if (!kept.is_array() || kept.items.empty()) {
          std::vector<std::string> add{"XADD", it->run.key("results"), "*"};
          add.insert(add.end(), it->fields.begin(), it->fields.end());
          it->id = link_.call(add).text;
          say_("Handed in page " + std::to_string(it->number) + " of run " + it->run.run_id +
               " again: Redis lost it while it was away.");
        }
        it->link_returns = link_.returns();
      }
      ++it;
    }
  }

  void give_back(const ServedRun& served, const TakenPage& taken, const std::string& reason) {
    (void)link_.call({"HSET", served.run.key("reasons"), std::to_string(taken.page.number), reason});
    hand_back(link_, taken.stream, consumer_, taken.id);
  }

  // Captures one page taken from `served`'s stream and hands in its result, or hands the page back.
  void work(const ServedRun& served, TakenPage taken) {
    const QueueRun& run = served.run;
    if (taken.page.number == 0) {
      // Not a page's entry: nothing can be done with it but to put it aside.
      (void)link_.call({"XACK", taken.stream, kQueueGroup, taken.id});
      return;
    }
    taken.delivery = deliveries_of(link_, taken.stream, taken.id);
    const QueuedPage& page = taken.page;
    if (taken.delivery > kMostDeliveries) {
      const RedisReply reason = link_.call({"HGET", run.key("reasons"), std::to_string(page.number)});
      QueueResult result;
      result.number = page.number;
      result.consumer = consumer_;
      result.delivery = taken.delivery;
      result.abandoned = true;
      result.page = make_page_result(page.url, (fs::path(served.about.screenshots) / page.name).string());
      result.page.elapsed_ms = 0;
      result.page.error = "Abandoned after " + std::to_string(kMostDeliveries) +
                          " attempts: " + (reason.is_nil() ? std::string("its capture never ended") : reason.text);
      hand_in(served, taken, result);
      return;
    }
    std::optional<std::string> proxy;
    if (served.about.tor) {
      const std::string local = trim(service_.tor.socks_proxy);
      const Result<void> answers =
          local.empty() ? Result<void>(Failure{"no Tor proxy is set"}) : socks_proxy_answers(local);
      if (!answers.ok()) {
        const std::string reason = "no working Tor proxy at " + consumer_ + " (" + answers.error() + ")";
        say_("Handed back page " + std::to_string(page.number) + " (" + page.url + "): " + reason + ".");
        give_back(served, taken, reason);
        // The page goes to another machine: let it look first.
        wait(std::chrono::milliseconds(2000));
        return;
      }
      proxy = local;
    }
    if (!served.browser) {
      const std::string reason =
          "the run's browser settings cannot be read at " + consumer_ + ": " + served.browser_error;
      say_("Handed back page " + std::to_string(page.number) + ": " + reason + ".");
      give_back(served, taken, reason);
      wait(std::chrono::milliseconds(2000));
      return;
    }

    // The lease is kept alive for as long as this slot lives and holds the page, whatever the
    // page's length, and the run's stop key is watched meanwhile.
    StopFlag run_stop(&stop_);
    // Ends the keeper, even while it waits for Redis to come back.
    StopFlag keeper_end(&stop_);
    std::atomic<bool> holding{true};
    std::atomic<bool> host_held{false};
    const std::string holder = consumer_ + "-" + std::to_string(page.number) + "-" + std::to_string(taken.delivery);
    // Released once the keeper has ended (declared before it, so destroyed after it), so that no
    // renewal takes the slot again after its release.
    struct HostSlot {
      Slot& slot;
      const QueueRun& run;
      const std::string& host;
      const std::string& holder;
      bool held;
      ~HostSlot() {
        if (!held) return;
        try {
          release_host_slot(slot.link_, run, host, holder);
        } catch (const std::exception&) {
          // Its lease ends it.
        }
      }
    } host_slot{*this, run, page.host, holder, false};
    std::thread keeper([&] {
      QueueLink link(service_.address, service_.password, keeper_end, nullptr);
      const auto every = std::chrono::milliseconds(std::max<long long>(served.about.lease_ms / 3, 100));
      auto renew_at = Clock::now() + every;
      auto look_at = Clock::now();
      while (holding.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!holding.load()) break;
        try {
          // The stop key twice a second, so that a stopped run's captures end at once.
          if (Clock::now() >= look_at) {
            look_at = Clock::now() + kStopLook;
            if (!link.call({"GET", run.key("stop")}).is_nil()) run_stop.set();
          }
          if (Clock::now() < renew_at) continue;
          renew_at = Clock::now() + every;
          (void)renew_lease(link, taken.stream, consumer_, taken.id);
          if (host_held.load()) {
            (void)take_host_slot(link, run, page.host, holder, served.about.lease_ms, served.about.host_captures);
          }
        } catch (const std::exception&) {
          // Redis is away: the lease cannot be renewed now; the next turn tries again.
        }
      }
    });
    struct Joiner {
      std::atomic<bool>& holding;
      StopFlag& end;
      std::thread& keeper;
      ~Joiner() {
        holding.store(false);
        end.set();
        if (keeper.joinable()) keeper.join();
      }
    } joiner{holding, keeper_end, keeper};

    // The cap of captures per host, across every machine; while it waits the page keeps its lease.
    while (!page.host.empty() && !run_stop.is_set()) {
      if (take_host_slot(link_, run, page.host, holder, served.about.lease_ms, served.about.host_captures)) {
        host_slot.held = true;
        break;
      }
      wait(std::chrono::milliseconds(200));
    }
    host_held.store(host_slot.held);

    if (stop_.is_set()) {
      hand_back(link_, taken.stream, consumer_, taken.id);
      return;
    }

    // As on one machine: a new identity before the page, and streams of the page's own towards the
    // proxy, since Tor delays a new identity that follows another within seconds.
    std::optional<bool> rotation_answered;
    if (served.about.rotate && served.about.tor) {
      const TorRotation rotation =
          rotate_tor_identity(service_.tor.control_host, service_.tor.control_port, service_.tor.control_password);
      rotation_answered = rotation.ok;
      say_(rotation.message);
      if (proxy) {
        *proxy = with_socks_credentials(*proxy, served.about.stream_tag + "-page-" + std::to_string(page.number),
                                        "skimrook");
      }
    }

    const long long capture = ++captures_made;
    const std::string png_name = queue_file_name(run.run_id, page.number, consumer_, taken.delivery, capture, ".png");
    const std::string warc_name = queue_file_name(run.run_id, page.number, consumer_, taken.delivery, capture, ".warc");
    const fs::path screenshot = service_.base / served.about.screenshots / page.name;
    QueueResult result;
    result.number = page.number;
    result.consumer = consumer_;
    result.delivery = taken.delivery;
    bool delivered = false;
    const auto deliver = [&](const fs::path& png) {
      PendingFile file(*served.screenshots, png_name);
      file.copy_from(png);
      (void)file.place_new(png_name, false);
      delivered = true;
    };
    CaptureRecording recording;
    const bool recorded = served.about.archive && !served.about.archives.empty();
    if (recorded) {
      recording.warc_path = service_.base / served.about.archives / warc_name;
      recording.max_response_bytes = served.about.max_response_bytes;
      recording.max_page_bytes = served.about.max_page_bytes;
      recording.base_dir = service_.base;
      // As a run on one machine says it, and never which machine captured the page.
      const std::optional<std::string> local =
          served.about.tor ? std::optional<std::string>(trim(service_.tor.socks_proxy)) : std::nullopt;
      recording.provenance["tor"] = tor_provenance(served.about.tor, local, proxy, rotation_answered);
    }
    SharedSlot<CaptureChild> active;
    if (!served.screenshots) {
      result.page = make_page_result(page.url, screenshot.string());
      result.page.elapsed_ms = 0;
      result.page.error = served.screenshots_error;
    } else {
      try {
        result.page = capture_with_stop(service_.executable, page.url, screenshot.string(), proxy, *served.browser,
                                        run_stop, active, deliver, &result.notes, nullptr,
                                        recorded ? &recording : nullptr, &result.completeness);
      } catch (const std::exception& e) {
        result.page = make_page_result(page.url, screenshot.string());
        result.page.error = e.what();
      }
    }
    const auto remove_files = [&] {
      std::error_code ec;
      fs::remove(service_.base / served.about.screenshots / png_name, ec);
      if (recorded) fs::remove(recording.warc_path, ec);
    };
    if (stop_.is_set()) {
      // This machine stops, not the run: the page goes back to the others as it was.
      remove_files();
      hand_back(link_, taken.stream, consumer_, taken.id);
      return;
    }
    result.page.screenshot = (fs::path(served.about.screenshots) / page.name).string();
    if (delivered) result.png = (fs::path(served.about.screenshots) / png_name).string();
    std::error_code ec;
    if (recorded && fs::exists(recording.warc_path, ec)) {
      result.warc = (fs::path(served.about.archives) / warc_name).string();
    }
    if (!hand_in(served, taken, result)) return;
    say_("Handed in page " + std::to_string(page.number) + " of run " + run.run_id + " (" +
         std::string(status_text(result.page.status)) + "): " + page.url);
  }

  long long index_;
  const QueueService& service_;
  RunBoard& board_;
  const StopFlag& stop_;
  const std::function<void(std::string)>& say_;
  std::string consumer_;
  QueueLink link_;
  std::vector<SentResult> sent_;
  Clock::time_point checked_{};
};

}  // namespace

Result<void> socks_proxy_answers(const std::string& proxy) {
  const std::optional<SocksProxyAddress> address = parse_socks_proxy(proxy);
  if (!address) return Failure{"not a SOCKS5 proxy address: " + proxy};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address->port);
  if (const int rc = ::getaddrinfo(address->host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Failure{address->host + ": " + ::gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::string why = "no address";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = std::strerror(errno);
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 3000) != 1) {
      why = "no answer in 3 s";
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    (void)::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      why = std::strerror(err);
      continue;
    }
    // The greeting: version 5, one method, no authentication (or user name and password).
    const unsigned char hello[] = {5, 2, 0, 2};
    if (::send(fd.get(), hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) {
      why = "the greeting could not be sent";
      continue;
    }
    p = {fd.get(), POLLIN, 0};
    unsigned char answer[2] = {};
    if (::poll(&p, 1, 3000) != 1 || ::recv(fd.get(), answer, sizeof answer, 0) != 2 || answer[0] != 5) {
      why = "it does not answer as a SOCKS5 proxy";
      continue;
    }
    return {};
  }
  return Failure{address->host + ":" + port + ": " + why};
}

void serve_queue(const QueueService& service, const StopFlag& stop, const std::function<void(std::string)>& say) {
  RunBoard board(service, say);
  const long long slots = std::max<long long>(service.slots, 1);
  std::vector<std::thread> threads;
  std::mutex failed_mutex;
  std::exception_ptr failed;
  for (long long i = 0; i < slots; ++i) {
    threads.emplace_back([&, i] {
      try {
        Slot slot(service, board, stop, say, i, new_consumer_name(service.role + std::to_string(i)));
        slot.serve();
      } catch (...) {
        std::lock_guard lock(failed_mutex);
        if (!failed) failed = std::current_exception();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed) std::rethrow_exception(failed);
}

LocalTor local_tor(const LiveSettings& live, std::string socks_proxy) {
  LocalTor tor;
  tor.socks_proxy = std::move(socks_proxy);
  const TorControlFields control = live.tor_control();
  tor.control_host = trim(control.host);
  tor.control_port = control.port.ok() ? control.port.value() : 0;
  tor.control_password = control.password;
  return tor;
}

RunEndedEvent run_worker(RunContext& ctx) {
  RunEndedEvent ended;
  try {
    const Result<RedisAddress> address = parse_redis_url(ctx.request.worker);
    if (!address.ok()) throw std::runtime_error("--worker: " + address.error());
    QueueService service;
    service.address = address.value();
    const QueueSettings queue = ctx.cfg.with([](const Json& cfg) { return read_queue_settings(cfg); });
    service.password = queue.password;
    service.base = base_directory(ctx.request.output_dir, ctx.working_dir);
    std::error_code ec;
    if (!fs::is_directory(service.base, ec)) {
      throw std::runtime_error("The output folder " + service.base.string() + " does not exist");
    }
    service.executable = ctx.capture_executable;
    service.tor = local_tor(ctx.live, ctx.request.socks_proxy);
    service.slots = ctx.cfg.with([](const Json& cfg) { return read_capture_schedule(cfg); }).parallel_captures;
    service.role = "worker";
    service.exit_when_idle = ctx.request.exit_when_idle;
    ctx.log("Worker for " + redis_url(service.address) + " in " + service.base.string() + ", " +
            std::to_string(service.slots) + (service.slots == 1 ? " capture" : " captures") + " at once.");
    serve_queue(service, ctx.stop_flag, [&ctx](std::string line) { ctx.log(std::move(line)); });
    ctx.log(ctx.stop_flag.is_set() ? "Worker stopped." : "Worker idle: no page is left to take.");
  } catch (const std::exception& e) {
    ended.run_failure = e.what();
  }
  ended.stopped = ctx.stop_flag.is_set();
  return ended;
}

}  // namespace skimrook
