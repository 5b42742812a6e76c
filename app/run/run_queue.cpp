/*
 * Turns a shared run's data into Redis keys, stream fields, marker and file names, and carries its
 * commands over a connection that waits out an absent server. The coordinator's description, the
 * queued pages and the captures handed in each have a writer and a reader here, and the reader
 * checks what it gets, since the other end may be another process. Commands go through QueueLink,
 * whose retry loop holds the shared state of an outage. Leases and host slots are decided inside
 * Lua scripts, so that the check and the change happen in Redis as one step.
 */
#include "run_queue.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "files.h"
#include "url.h"
#include "value_reading.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// Each draw adds 8 zero-padded digits and the surplus is cut off: 16 digits take two draws, 4 take
// one draw cut to its first half.
std::string random_hex(int digits) {
  std::random_device random;
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", random());
    out += buf;
  }
  out.resize(static_cast<std::size_t>(digits));
  return out;
}

// Passes an absent field on as none, so that callers test once for both a missing field and text
// that is not a number.
std::optional<long long> whole(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return read_decimal(*text);
}

// A key holding another type counts as missing. The contains test has to come first, because
// reading an absent key of a const Json is undefined.
std::string text_or(const Json& json, const char* key, std::string fallback = {}) {
  if (json.contains(key) && json[key].is_string()) return json[key].get<std::string>();
  return fallback;
}

// Only a JSON integer counts: 5.0 or "5" gives the fallback.
long long whole_or(const Json& json, const char* key, long long fallback) {
  if (json.contains(key) && json[key].is_number_integer()) return json[key].get<long long>();
  return fallback;
}

bool flag_or(const Json& json, const char* key, bool fallback) {
  if (json.contains(key) && json[key].is_boolean()) return json[key].get<bool>();
  return fallback;
}

// Renews a lease only while the entry is still pending at this consumer: another worker may have
// taken it over after the lease ran out, and then it is theirs.
constexpr const char* kRenewScript = R"(
local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[3], ARGV[3], 1)
if #p == 0 or p[1][2] ~= ARGV[2] then return 0 end
redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[3], 'JUSTID')
return 1
)";

// Makes the same ownership test as the renewal, p[1][2] being the consumer the entry is pending
// at. The claim leaves the entry with that consumer but sets its idle time to ARGV[4]; JUSTID
// keeps the delivery count from rising.
constexpr const char* kHandBackScript = R"(
local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[3], ARGV[3], 1)
if #p == 0 or p[1][2] ~= ARGV[2] then return 0 end
redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[3], 'IDLE', ARGV[4], 'JUSTID')
return 1
)";

// The slots of one host: those whose lease ran out are dropped, then the holder's slot is renewed
// or, when fewer than the cap are held, taken. A run no longer on Redis (its description gone)
// caps nothing, and no key of it is made again. Redis's own clock rules, so that machines whose
// clocks differ agree.
constexpr const char* kHostSlotScript = R"(
if redis.call('EXISTS', KEYS[2]) == 0 then return 1 end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
if redis.call('ZSCORE', KEYS[1], ARGV[1]) or redis.call('ZCARD', KEYS[1]) < tonumber(ARGV[3]) then
  redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1])
  redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[2]) * 2)
  return 1
end
return 0
)";

// A pause long enough that no lease is that old: an entry handed back is taken over at once.
constexpr const char* kHandedBackIdleMs = "31536000000";

}  // namespace

// Run id "r1", token "ab" and part "pages" give "skimrook:run:r1:ab:pages".
std::string QueueRun::key(std::string_view part) const {
  return "skimrook:run:" + run_id + ":" + token + ":" + std::string(part);
}

// Splits at the last colon, because the token is hex and has none while a run id might: "a:b:ff"
// gives run id "a:b" and token "ff". An empty half on either side gives none.
std::optional<QueueRun> QueueRun::from_member(std::string_view member) {
  const auto colon = member.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == member.size()) return std::nullopt;
  return QueueRun{std::string(member.substr(0, colon)), std::string(member.substr(colon + 1))};
}

std::string queue_host(const std::string& url) {
  std::string host;
  try {
    host = split_url(url).authority.value_or("");
  } catch (const std::exception&) {
    // A URL that cannot be split has no host, which callers see as an empty string and not as an
    // exception.
    return {};
  }
  if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    // An IPv6 address keeps its brackets and the colons in them: "[::1]:8080" gives "[::1]".
    // Without a closing bracket, npos + 1 wraps to 0 and the host comes out empty.
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

std::string new_queue_token() { return random_hex(16); }

fs::path queue_marker_path(const fs::path& base, const std::string& run_id) {
  return base / (".skimrook-queue-" + run_id);
}

// Writes a temporary file in the same folder and renames it over the marker, so that a worker
// reading at that moment finds the old line or the new one, not half a line. The process id keeps
// two writers on one machine off each other's temporary file.
void write_queue_marker(const fs::path& base, const QueueRun& run) {
  const fs::path path = queue_marker_path(base, run.run_id);
  const fs::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << run.member() << '\n';
    // Flushed before the test, so that a full disk shows here and not after the rename. The block
    // closes the file before it is renamed.
    out.flush();
    if (!out) throw std::runtime_error("Cannot write the run's marker " + temp.string());
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw std::runtime_error("Cannot write the run's marker " + path.string());
  }
}

// Compares the whole member, token included, so a marker left by another run with the same id does
// not count. A missing, unreadable or empty file is simply no marker.
bool has_queue_marker(const fs::path& base, const QueueRun& run) {
  std::ifstream in(queue_marker_path(base, run.run_id), std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  return line == run.member();
}

// The key names must stay in step with run_about_from_json, which replaces a key it does not find
// with a default and reports only a few of them.
Json to_json(const RunAbout& about) {
  Json out = Json::object();
  out["run_id"] = about.run_id;
  out["browser"] = about.browser;
  out["tor"] = about.tor;
  out["rotate"] = about.rotate;
  out["stream_tag"] = about.stream_tag;
  out["archive"] = about.archive;
  out["max_response_bytes"] = about.max_response_bytes;
  out["max_page_bytes"] = about.max_page_bytes;
  out["screenshots"] = about.screenshots;
  out["archives"] = about.archives;
  out["lease_ms"] = about.lease_ms;
  out["host_captures"] = about.host_captures;
  return out;
}

// Only the run id and the screenshots folder must be present; the other fields fall back to
// defaults. The limits are tested after the defaults are in, so a missing lease passes as 30000
// ms, while a published 299 is refused and 300 is accepted.
Result<RunAbout> run_about_from_json(const Json& json) {
  if (!json.is_object()) return Failure{"the run's description is not an object"};
  RunAbout about;
  about.run_id = text_or(json, "run_id");
  if (about.run_id.empty()) return Failure{"the run's description has no run id"};
  about.browser = json.contains("browser") && json["browser"].is_object() ? json["browser"] : Json::object();
  about.tor = flag_or(json, "tor", false);
  about.rotate = flag_or(json, "rotate", false);
  about.stream_tag = text_or(json, "stream_tag");
  about.archive = flag_or(json, "archive", false);
  about.max_response_bytes = whole_or(json, "max_response_bytes", 0);
  about.max_page_bytes = whole_or(json, "max_page_bytes", 0);
  about.screenshots = text_or(json, "screenshots");
  about.archives = text_or(json, "archives");
  about.lease_ms = whole_or(json, "lease_ms", kDefaultLeaseMs);
  about.host_captures = whole_or(json, "host_captures", kDefaultHostCaptures);
  if (about.screenshots.empty()) return Failure{"the run's description names no screenshots folder"};
  if (about.lease_ms < 300) return Failure{"the run's lease is too short"};
  if (about.host_captures < 1) return Failure{"the run's cap of captures per host is below 1"};
  return about;
}

// Takes the flat array of names and values, not the entry around it. Stepping by two keeps a value
// that equals a name from matching, and the i + 1 bound skips a last name without a value.
std::optional<std::string> field_of(const RedisReply& fields, std::string_view name) {
  if (!fields.is_array()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < fields.items.size(); i += 2) {
    if (fields.items[i].text == name) return fields.items[i + 1].text;
  }
  return std::nullopt;
}

std::vector<std::string> queued_page_fields(const QueuedPage& page) {
  return {"number", std::to_string(page.number),
          "url",    page.url,
          "depth",  std::to_string(page.depth),
          "host",   page.host,
          "name",   page.name};
}

// The number must be at least 1 and the name not empty, since the name becomes the page's
// screenshot name. A missing host is let through as an empty one.
std::optional<QueuedPage> queued_page_from_fields(const RedisReply& fields) {
  QueuedPage page;
  const std::optional<long long> number = whole(field_of(fields, "number"));
  const std::optional<long long> depth = whole(field_of(fields, "depth"));
  const std::optional<std::string> url = field_of(fields, "url");
  const std::optional<std::string> name = field_of(fields, "name");
  if (!number || *number < 1 || !depth || !url || !name || name->empty()) return std::nullopt;
  page.number = *number;
  page.depth = *depth;
  page.url = *url;
  page.name = *name;
  page.host = field_of(fields, "host").value_or("");
  return page;
}

// Number, consumer and delivery stay plain stream fields; the rest travels as one JSON text under
// "result". An absent completeness is written as null, which the reader takes as none.
std::vector<std::string> queue_result_fields(const QueueResult& result) {
  Json body = Json::object();
  body["page"] = to_json(result.page);
  body["notes"] = result.notes;
  body["completeness"] = result.completeness ? to_json(*result.completeness) : Json();
  body["png"] = result.png;
  body["warc"] = result.warc;
  body["abandoned"] = result.abandoned;
  return {"number",   std::to_string(result.number),   "consumer", result.consumer,
          "delivery", std::to_string(result.delivery), "result",   body.dump()};
}

// An entry without a usable number, delivery or page record gives none as a whole. Lesser parts
// are forgiving: notes that are not text are skipped, and missing file names stay empty.
std::optional<QueueResult> queue_result_from_fields(const RedisReply& fields) {
  QueueResult result;
  const std::optional<long long> number = whole(field_of(fields, "number"));
  const std::optional<long long> delivery = whole(field_of(fields, "delivery"));
  const std::optional<std::string> body_text = field_of(fields, "result");
  if (!number || *number < 1 || !delivery || !body_text) return std::nullopt;
  result.number = *number;
  result.delivery = *delivery;
  result.consumer = field_of(fields, "consumer").value_or("");
  // With exceptions turned off, broken JSON gives a discarded value, which fails the is_object
  // test below.
  const Json body = Json::parse(*body_text, nullptr, false);
  if (!body.is_object() || !body.contains("page")) return std::nullopt;
  std::optional<PageResult> page = page_from_json(body["page"]);
  if (!page) return std::nullopt;
  result.page = std::move(*page);
  if (body.contains("notes") && body["notes"].is_array()) {
    for (const Json& note : body["notes"]) {
      if (note.is_string()) result.notes.push_back(note.get<std::string>());
    }
  }
  if (body.contains("completeness") && !body["completeness"].is_null()) {
    result.completeness = completeness_from_json(body["completeness"]);
  }
  result.png = text_or(body, "png");
  result.warc = text_or(body, "warc");
  result.abandoned = flag_or(body, "abandoned", false);
  return result;
}

// Run "r1", page 7, consumer "w-a", delivery 2, capture 5 and ".png" give
// ".queue-r1-7-w-a-2-5.png". The beginning must match what is_queue_file_of looks for.
std::string queue_file_name(const std::string& run_id, long long number, const std::string& consumer,
                            long long delivery, long long capture, std::string_view extension) {
  return ".queue-" + run_id + "-" + std::to_string(number) + "-" + consumer + "-" + std::to_string(delivery) + "-" +
         std::to_string(capture) + std::string(extension);
}

bool is_queue_file_of(const std::string& name, const std::string& run_id) {
  // The closing hyphen keeps the files of run "12" from matching run "1".
  return name.starts_with(".queue-" + run_id + "-");
}

std::string new_consumer_name(std::string_view role) {
  char host[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so a name cut to fit
  // still ends in a zero. On failure the word "host" stands in.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string name = std::string(role) + "-" + (host[0] != '\0' ? host : "host") + "-" + std::to_string(::getpid()) +
                     "-" + random_hex(4);
  // The name goes into file names: keep it to safe characters.
  for (char& c : name) {
    // Dots and underscores are not on the list, so "node.lan" becomes "node_lan".
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!safe) c = '_';
  }
  return name;
}

// The stop flag is kept by reference and must outlive the link.
QueueLink::QueueLink(RedisAddress address, std::optional<std::string> password, const StopFlag& give_up,
                     std::function<void(std::string)> say)
    : client_(std::move(address), std::move(password), std::chrono::seconds(10)),
      give_up_(give_up),
      say_(std::move(say)) {}

// Runs fn until it returns, with pauses of 100, 200, 400 ms and so on, doubling up to 5000. As fn
// may run several times, it must leave its arguments unchanged. It is tried at least once even
// when the flag is already set.
template <typename Fn>
auto QueueLink::retried(Fn&& fn) -> decltype(fn()) {
  std::chrono::milliseconds pause(100);
  for (;;) {
    try {
      auto reply = fn();
      // A success after an outage ends it: returns_ grows by one per outage, however many tries
      // failed in between.
      if (away_) {
        away_ = false;
        ++returns_;
        if (say_) say_("Redis at " + redis_url(client_.address()) + " answers again.");
      }
      return reply;
    } catch (const RedisRefused&) {
      throw;  // the configuration is at fault, not the server's presence: waiting cannot help
    } catch (const RedisUnavailable& e) {
      // Only the first failure of an outage is told. The mark outlives this call, so an outage
      // that ends in a later call is still counted and announced there.
      if (!away_) {
        away_ = true;
        if (say_) say_(std::string(e.what()) + "; waiting for it.");
      }
      // Tested after a failed try, so a flag raised during the pause cuts the pause short and
      // leaves one more try before the failure is thrown.
      if (give_up_.is_set()) throw;
    }
    // Waits in short steps, so that giving up is seen at once.
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until && !give_up_.is_set()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(5000));
  }
}

namespace {

// A server with a password answers every command of a client without one with NOAUTH.
void refuse_without_password(const RedisReply& reply, const RedisAddress& address) {
  // Turns this one error reply into the exception for a wrong configuration; other error replies
  // go back to the caller as they are.
  if (reply.is_error() && reply.text.starts_with("NOAUTH")) {
    throw RedisRefused("Redis at " + redis_url(address) +
                       " asks for a password: set queue.password in the configuration file");
  }
}

}  // namespace

RedisReply QueueLink::call(const std::vector<std::string>& args) {
  // The password test stands outside the retry, so a NOAUTH reply ends the call at once.
  RedisReply reply = retried([&] { return client_.command(args); });
  refuse_without_password(reply, client_.address());
  return reply;
}

std::vector<RedisReply> QueueLink::call_all(const std::vector<std::vector<std::string>>& commands) {
  std::vector<RedisReply> replies = retried([&] { return client_.pipeline(commands); });
  // By now the whole batch has been sent; a single NOAUTH among the replies makes the call throw,
  // and none of them is returned.
  for (const RedisReply& reply : replies) refuse_without_password(reply, client_.address());
  return replies;
}

RedisReply QueueLink::eval(std::string_view script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  // EVAL needs the count of keys to tell KEYS from ARGV, so the keys must come first. Unlike call,
  // an error reply is thrown here, so callers can read the reply's integer directly.
  std::vector<std::string> command{"EVAL", std::string(script), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  RedisReply reply = call(command);
  if (reply.is_error()) throw std::runtime_error("Redis refused a script: " + reply.text);
  return reply;
}

// False means the entry is no longer pending at this consumer: acknowledged, or taken over by
// another.
bool renew_lease(QueueLink& link, const std::string& stream, const std::string& consumer, const std::string& id) {
  return link.eval(kRenewScript, {stream}, {kQueueGroup, consumer, id}).integer == 1;
}

// The script's answer is dropped, because when the entry has passed to another consumer there is
// nothing left to hand back.
void hand_back(QueueLink& link, const std::string& stream, const std::string& consumer, const std::string& id) {
  (void)link.eval(kHandBackScript, {stream}, {kQueueGroup, consumer, id, kHandedBackIdleMs});
}

long long deliveries_of(QueueLink& link, const std::string& stream, const std::string& id) {
  // Asks for the one-entry range from id to id. A row is the id, the consumer, the idle time and
  // the delivery count, hence items[3]; an error reply or an empty list gives 0.
  const RedisReply reply = link.call({"XPENDING", stream, kQueueGroup, id, id, "1"});
  if (!reply.is_array() || reply.items.empty() || !reply.items[0].is_array() || reply.items[0].items.size() < 4) {
    return 0;
  }
  return reply.items[0].items[3].integer;
}

// With a cap of 4, a new holder gets in beside 3 live slots and is refused beside 4, while one
// that already holds a slot is renewed either way. It also returns true once the run's description
// is gone, without storing a slot.
bool take_host_slot(QueueLink& link, const QueueRun& run, const std::string& host, const std::string& holder,
                    long long lease_ms, long long cap) {
  // The script tells the keys apart by position: the host's set first, the run's description
  // second. With a lease of 30000 ms the set itself expires after 60000 without a renewal.
  return link.eval(kHostSlotScript, {run.key("host:" + host), run.key("about")},
                   {holder, std::to_string(lease_ms), std::to_string(cap)})
             .integer == 1;
}

// Removing a holder that is not in the set changes nothing, so a slot that has already lapsed may
// still be released.
void release_host_slot(QueueLink& link, const QueueRun& run, const std::string& host, const std::string& holder) {
  (void)link.call({"ZREM", run.key("host:" + host), holder});
}

}  // namespace skimrook
