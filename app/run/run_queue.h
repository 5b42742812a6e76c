#pragma once
// A run shared by many machines through Redis: what its keys are, what the coordinator publishes
// about the run, the marker file that proves a worker sees the run's folder, and the connection
// that waits for Redis when it is down.
//
// On Redis, every key of a run starts with "skimrook:run:<run id>:<token>:", the token being
// random, so that two runs never share a key even with the same id. The set "skimrook:runs" holds
// "<run id>:<token>" of each run that is being captured. A run's keys:
//   about     the run as the coordinator publishes it (RunAbout, as JSON)
//   pages     a stream: one entry per page, its ID "<page number>-0", with the page's number,
//             URL, depth, host and reserved screenshot name; workers read it in the consumer
//             group "capture", whose pending entries are the leases
//   again     a stream of pages queued once more by a resumed coordinator, same fields
//   complete  "1" once every page is in the stream
//   results   a stream: one entry per capture handed in (see QueueResult)
//   recorded  a hash: page number -> the result that was recorded, once the journal has it
//   reasons   a hash: page number -> why its last delivery ended without a result
//   stop      "1" when the run is stopped
//   host:<h>  a sorted set: the captures of host h under way, each with the end of its lease
// Paths in Redis are relative to the run's Output Base Dir, which each machine mounts where it
// likes. The Tor control password and the Redis password never go to Redis.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_style.h"
#include "page_completeness.h"
#include "redis_client.h"
#include "result.h"
#include "run_record.h"
#include "shared_state.h"

namespace skimrook {

// A run on Redis: its id and its random token.
struct QueueRun {
  std::string run_id;
  std::string token;

  // "<run id>:<token>", as the set of runs holds it.
  [[nodiscard]] std::string member() const { return run_id + ":" + token; }
  // The run's key `part` ("pages", "host:example.com").
  [[nodiscard]] std::string key(std::string_view part) const;
  // Reads a member of the set of runs back; none when it is not one.
  [[nodiscard]] static std::optional<QueueRun> from_member(std::string_view member);

  bool operator==(const QueueRun&) const = default;
};

inline constexpr const char* kQueueRunsKey = "skimrook:runs";
inline constexpr const char* kQueueGroup = "capture";
// A page delivered this many times without a result is recorded as an error.
inline constexpr long long kMostDeliveries = 3;
inline constexpr long long kDefaultLeaseMs = 30000;
inline constexpr long long kDefaultHostCaptures = 4;

// The host of a URL for the per-host cap: its authority without a user name and a port, in lower
// case; empty when it has none.
[[nodiscard]] std::string queue_host(const std::string& url);

// A new run's token: 16 random hex digits.
[[nodiscard]] std::string new_queue_token();

// The marker file in the run's Output Base Dir: ".skimrook-queue-<run id>", holding the run's
// member name. A worker serves a run only when its own folder holds the marker, which shows that
// both see the same folder.
[[nodiscard]] std::filesystem::path queue_marker_path(const std::filesystem::path& base, const std::string& run_id);
// Writes the marker (replacing an earlier one of the same run). Throws std::runtime_error.
void write_queue_marker(const std::filesystem::path& base, const QueueRun& run);
// Whether `base` holds the marker of `run`.
[[nodiscard]] bool has_queue_marker(const std::filesystem::path& base, const QueueRun& run);

// What the coordinator publishes about a run for its workers.
struct RunAbout {
  std::string run_id;
  Json browser;            // the browser section with the run's fields in place
  bool tor = false;        // whether the pages go through Tor
  bool rotate = false;     // a new identity before each page
  std::string stream_tag;  // the mark of the run's isolated streams (run_stream_tag)
  bool archive = false;    // whether pages are recorded into the web archive
  long long max_response_bytes = 0;
  long long max_page_bytes = 0;
  std::string screenshots;  // the screenshots folder, relative to the base
  std::string archives;     // the archive folder, relative to the base; empty without one
  long long lease_ms = kDefaultLeaseMs;
  long long host_captures = kDefaultHostCaptures;
};
[[nodiscard]] Json to_json(const RunAbout& about);
[[nodiscard]] Result<RunAbout> run_about_from_json(const Json& json);

// One page as its stream entry holds it.
struct QueuedPage {
  long long number = 0;
  std::string url;
  long long depth = 0;
  std::string host;  // the URL's host, for the per-host cap
  std::string name;  // the screenshot name reserved for it
};
// The stream entry's fields (name, value, name, value...).
[[nodiscard]] std::vector<std::string> queued_page_fields(const QueuedPage& page);
// An entry's fields read back; none when they are not a page's.
[[nodiscard]] std::optional<QueuedPage> queued_page_from_fields(const RedisReply& fields);

// One capture handed in by a worker (or the coordinator's own captures).
struct QueueResult {
  long long number = 0;
  std::string consumer;  // who captured it
  long long delivery = 0;
  // The page's record; its screenshot path relative to the base.
  PageResult page;
  std::vector<std::string> notes;
  std::optional<PageCompleteness> completeness;
  std::string png;         // the picture under its hidden name, relative to the base; empty when none
  std::string warc;        // the page's WARC under its hidden name, relative to the base; empty when none
  bool abandoned = false;  // no capture: the page was delivered too often
};
[[nodiscard]] std::vector<std::string> queue_result_fields(const QueueResult& result);
[[nodiscard]] std::optional<QueueResult> queue_result_from_fields(const RedisReply& fields);

// The hidden name of a capture's file in its folder:
// ".queue-<run id>-<page>-<consumer>-<delivery>-<capture>" and `extension` (".png", ".warc"), where
// `capture` counts the captures of this process. The count keeps two captures apart even when
// their deliveries share a number (a stream that Redis lost and that was made again counts its
// deliveries from 1 again). The coordinator removes what is left of them at the end.
[[nodiscard]] std::string queue_file_name(const std::string& run_id, long long number, const std::string& consumer,
                                          long long delivery, long long capture, std::string_view extension);
// Whether `name` is one of the run's hidden delivery files.
[[nodiscard]] bool is_queue_file_of(const std::string& name, const std::string& run_id);

// A name for this process among a run's consumers: the host name, the process id and 4 random hex
// digits, so that a process started again never takes the leases of its earlier self.
[[nodiscard]] std::string new_consumer_name(std::string_view role);

// The connection to Redis of one thread, waiting for Redis while it is down: each command is tried
// again, with a growing pause (up to 5 s), until it gets through or `give_up` is set. The first
// failure is told once through `say` ("Redis at ... cannot be reached (...); waiting for it."), and
// the return once ("Redis at ... answers again.").
class QueueLink {
 public:
  QueueLink(RedisAddress address, std::optional<std::string> password, const StopFlag& give_up,
            std::function<void(std::string)> say);

  // The reply of `args`; throws RedisUnavailable only when `give_up` was set while Redis was away,
  // and RedisRefused at once when Redis refuses the password or the database.
  RedisReply call(const std::vector<std::string>& args);
  // The replies of `commands`, sent together, as call does.
  std::vector<RedisReply> call_all(const std::vector<std::vector<std::string>>& commands);
  // Runs a Lua script (EVAL) as call does.
  RedisReply eval(std::string_view script, const std::vector<std::string>& keys, const std::vector<std::string>& args);

  // How many times the connection came back after Redis was away (a worker re-sends then).
  [[nodiscard]] long long returns() const { return returns_; }
  [[nodiscard]] const RedisAddress& address() const { return client_.address(); }

 private:
  template <typename Fn>
  auto retried(Fn&& fn) -> decltype(fn());

  RedisClient client_;
  const StopFlag& give_up_;
  std::function<void(std::string)> say_;
  bool away_ = false;
  long long returns_ = 0;
};

// The lease of a page: renewed only while this consumer still holds it (XCLAIM ... JUSTID resets
// its idle time without counting a delivery). True when it was renewed.
bool renew_lease(QueueLink& link, const std::string& stream, const std::string& consumer, const std::string& id);
// Hands a page back unacknowledged: its idle time is set past any lease, so that the next worker
// that looks takes it over at once.
void hand_back(QueueLink& link, const std::string& stream, const std::string& consumer, const std::string& id);
// How many times the entry `id` was delivered; 0 when it is not pending.
[[nodiscard]] long long deliveries_of(QueueLink& link, const std::string& stream, const std::string& id);

// A slot among the captures of one host under way, across all machines: taken (or renewed) when
// fewer than `cap` others hold one, each slot lasting `lease_ms` unless renewed. True when held.
bool take_host_slot(QueueLink& link, const QueueRun& run, const std::string& host, const std::string& holder,
                    long long lease_ms, long long cap);
void release_host_slot(QueueLink& link, const QueueRun& run, const std::string& host, const std::string& holder);

// The fields of a stream entry as pairs, from a reply [id, [f1, v1, f2, v2...]].
[[nodiscard]] std::optional<std::string> field_of(const RedisReply& fields, std::string_view name);

}  // namespace skimrook
