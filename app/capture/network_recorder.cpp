#include "network_recorder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ascii.h"
#include "base64.h"
#include "file_io.h"
#include "url.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the bodies have come, how long finish() still waits for the raw headers of an exchange
// the browser said it would report (they travel apart from the exchange's other events).
constexpr milliseconds EXTRA_INFO_GRACE{1000};

UniqueFd create_archive_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
  if (fd < 0) throw std::runtime_error("Cannot create the page's archive file " + path.string() + ": " + errno_text());
  return UniqueFd(fd);
}

// Only what went over HTTP is recorded: data, blob and the browser's own URLs are not.
bool is_http_url(std::string_view url) {
  const UrlSpans parts = split_url_as_written(url);
  return parts.scheme && (ascii_iequals(*parts.scheme, "http") || ascii_iequals(*parts.scheme, "https"));
}

// The request target of an HTTP/1.1 request line for `url`: its path (at least "/") and query.
std::string request_target(std::string_view url) {
  const UrlSpans parts = split_url_as_written(url);
  std::string target(parts.path.empty() ? "/" : parts.path);
  if (parts.query) target += "?" + std::string(*parts.query);
  return target;
}

std::string authority_of(std::string_view url) {
  const UrlSpans parts = split_url_as_written(url);
  return parts.authority ? std::string(*parts.authority) : std::string();
}

std::string json_text(const CdpJson& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A header object as the browser reports it (name to value; a repeated header's values joined by
// line breaks), as a list in the browser's order.
HttpHeaderList header_list(const CdpJson& headers) {
  HttpHeaderList out;
  if (!headers.is_object()) return out;
  for (const auto& [name, value] : headers.items()) {
    out.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

// The headers of an answer as HTTP/1.1 writes them: HTTP/2's :status goes to the status line.
HttpHeaderList response_header_list(const CdpJson& headers) {
  HttpHeaderList out = header_list(headers);
  std::erase_if(out, [](const auto& header) { return header.first.starts_with(':'); });
  return out;
}

// The headers a request went out with, as HTTP/1.1 writes them: HTTP/2's :authority becomes
// Host and its other pseudo-headers go; a Host is added from the URL when none was reported.
HttpHeaderList request_header_list(const CdpJson& headers, std::string_view url) {
  HttpHeaderList out;
  std::string authority;
  bool has_host = false;
  for (auto& [name, value] : header_list(headers)) {
    if (name.starts_with(':')) {
      if (name == ":authority") authority = value;
      continue;
    }
    if (ascii_iequals(name, "Host")) has_host = true;
    out.emplace_back(std::move(name), std::move(value));
  }
  if (!has_host) {
    if (authority.empty()) authority = authority_of(url);
    out.insert(out.begin(), {"Host", authority});
  }
  return out;
}

// A header list as the provenance record gives it: one {name, value} per value, in order.
Json headers_json(const HttpHeaderList& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) {
    std::string_view rest = value;
    for (;;) {
      const std::size_t nl = rest.find('\n');
      Json one = Json::object();
      one["name"] = name;
      one["value"] = std::string(rest.substr(0, nl));
      out.push_back(std::move(one));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

std::string header_value(const HttpHeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return "";
}

}  // namespace

// ---- the page's archive file ----

PageArchive::PageArchive(PageArchiveSettings settings)
    : settings_(std::move(settings)),
      fd_(create_archive_file(settings_.warc_path)),
      writer_(fd_.get(), settings_.warc_path.string()),
      budget_left_(std::max(0LL, settings_.max_page_bytes)) {}

std::string PageArchive::write(const WarcRecordHead& head, std::string_view http_head, std::string_view payload) {
  std::lock_guard lock(write_mutex_);
  return writer_.write(head, http_head, payload);
}

std::string PageArchive::write_fd(const WarcRecordHead& head, std::string_view http_head, int payload_fd) {
  std::lock_guard lock(write_mutex_);
  // The descriptor's file may have no name: its entry under /proc opens it afresh from the start.
  return writer_.write_file(head, http_head, "/proc/self/fd/" + std::to_string(payload_fd));
}

long long PageArchive::take_budget(long long wanted) {
  std::lock_guard lock(mutex_);
  const long long got = std::clamp(wanted, 0LL, budget_left_);
  budget_left_ -= got;
  return got;
}

void PageArchive::give_back_budget(long long bytes) {
  std::lock_guard lock(mutex_);
  budget_left_ += std::max(0LL, bytes);
}

long long PageArchive::budget_left() const {
  std::lock_guard lock(mutex_);
  return budget_left_;
}

UniqueFd PageArchive::spill_file() const {
  fs::path folder = settings_.warc_path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // A file system without unnamed files: a hidden name beside the archive, removed at once.
  std::string name = (folder / ("." + settings_.warc_path.filename().string() + ".body-XXXXXX")).string();
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) throw std::runtime_error("Cannot make a file for a body in " + folder.string() + ": " + errno_text());
  ::unlink(name.c_str());
  return UniqueFd(named);
}

std::string PageArchive::mark_capture_start() {
  std::lock_guard lock(mutex_);
  if (capture_start_.empty()) capture_start_ = warc_now();
  return capture_start_;
}

// ---- the recorder ----

namespace {

// One request of an exchange and the response it got: each redirect is a hop of its own.
struct Hop {
  CdpJson request;  // as requestWillBeSent gave it
  double wall_time = 0;
  std::optional<CdpJson> response;
  bool has_extra_info = false;  // the browser will report the raw headers apart
  std::optional<std::string> post_data;
  bool post_data_pending = false;
};

// Everything the browser reported for one request id. The body is the last hop's.
struct Exchange {
  long long order = 0;  // when it was first seen, for writing in that order at the end
  std::vector<Hop> hops;
  std::size_t written = 0;                  // hops handed to the writer
  std::vector<CdpJson> request_extra_info;  // one per hop, in order
  std::vector<CdpJson> response_extra_info;
  bool main_document = false;

  UniqueFd body;
  long long stored = 0;    // bytes in the spill file
  long long received = 0;  // bytes the browser handed over, kept or not
  long long expected = 0;  // bytes the browser says the page received (decoded)
  std::string truncated;   // WARC-Truncated, when the body is not whole
  std::set<std::string> stream_sessions;
  int streams_pending = 0;
  // The sessions that reported this request. A frame's document is reported both by the page
  // that holds the frame and by the frame's own target, and only one of them keeps its body.
  std::vector<std::string> sessions;
  std::set<std::string> body_asked;  // sessions a getResponseBody went to
  bool fetching = false;             // a getResponseBody on its way
  bool finished = false;             // loadingFinished came
  bool body_settled = false;
  bool failed = false;
  // A document the browser shows in a viewer of its own (PDF): the page is given a stand-in while
  // the viewer reads the body from the browser, so the body is taken from the viewer's stream.
  bool body_elsewhere = false;
  // For the viewer's stream: the exchange whose body it carries. It is never written itself.
  std::string stands_for;
};

// One hop ready to be written.
struct Job {
  std::string url;
  std::string method;
  std::string date;
  HttpHeaderList request_headers;
  std::string request_body;
  int status = 0;
  std::string reason;
  HttpHeaderList response_headers;
  UniqueFd body;
  long long body_size = 0;
  std::string truncated;
};

// A hop of the main document, for the provenance record.
struct MainHop {
  std::string url;
  int status = 0;
  HttpHeaderList headers;
  CdpJson security_details;
};

// A command to send once the recorder's lock is released (a reply handler may run at once on the
// calling thread when the browser is gone).
struct Outgoing {
  std::string method;
  CdpJson params;
  std::string session;
  DevToolsClient::ReplyHandler on_reply;
};

constexpr std::array<const char*, 9> kSessionEvents = {
    "Network.requestWillBeSent", "Network.requestWillBeSentExtraInfo",
    "Network.responseReceived",  "Network.responseReceivedExtraInfo",
    "Network.dataReceived",      "Network.loadingFinished",
    "Network.loadingFailed",     "Network.requestServedFromCache",
    "Target.attachedToTarget",
};

}  // namespace

struct NetworkRecorder::Core : std::enable_shared_from_this<NetworkRecorder::Core> {
  Core(DevToolsClient& devtools, std::string page, std::string frame, PageArchive& page_archive)
      : client(devtools), page_session(std::move(page)), frame_id(std::move(frame)), archive(page_archive) {}

  DevToolsClient& client;
  const std::string page_session;
  const std::string frame_id;
  PageArchive& archive;

  std::mutex mutex;
  std::condition_variable changed;  // a body, post data or raw headers came
  bool closed = false;              // events and replies are no longer taken
  std::vector<int> tokens;
  std::vector<Outgoing> outbox;
  long long next_order = 0;
  std::map<std::string, Exchange> exchanges;   // by request id
  std::set<std::string> ignored;               // request ids not recorded
  std::map<std::string, std::string> viewers;  // the URL of a document shown in a viewer -> its exchange
  std::string main_id;
  std::vector<MainHop> main_hops;
  std::string failure;  // the first record or body that could not be written

  std::deque<Job> jobs;
  std::condition_variable job_ready;
  bool writer_stop = false;
  std::thread writer;

  // ---- listening ----

  // Listens to a session's network and target events. Called with the lock held.
  void listen(const std::string& session) {
    std::weak_ptr<Core> weak = weak_from_this();
    for (const char* method : kSessionEvents) {
      const std::string name = method;
      tokens.push_back(client.subscribe(name, session, [weak, name, session](const CdpJson& params) {
        if (auto core = weak.lock()) core->on_event(name, session, params);
      }));
    }
  }

  void send_outbox(std::unique_lock<std::mutex>& lock) {
    std::vector<Outgoing> out = std::exchange(outbox, {});
    lock.unlock();
    for (auto& command : out) {
      client.send(command.method, std::move(command.params), command.session, std::move(command.on_reply));
    }
  }

  void on_event(const std::string& method, const std::string& session, const CdpJson& p) {
    std::unique_lock lock(mutex);
    if (closed) return;
    if (method == "Target.attachedToTarget") {
      on_attached(p);
    } else {
      const std::string id = json_text(p, "requestId");
      if (id.empty() || ignored.count(id) != 0) return;
      if (method == "Network.requestWillBeSent") {
        on_request(session, id, p);
      } else if (method == "Network.requestWillBeSentExtraInfo") {
        exchange(id).request_extra_info.push_back(p);
        release(id, false);
      } else if (method == "Network.responseReceivedExtraInfo") {
        exchange(id).response_extra_info.push_back(p);
        release(id, false);
      } else if (method == "Network.responseReceived") {
        on_response(session, id, p);
      } else if (method == "Network.dataReceived") {
        on_data(session, id, p);
      } else if (method == "Network.loadingFinished") {
        on_finished(session, id);
      } else if (method == "Network.loadingFailed") {
        on_failed(id);
      } else if (method == "Network.requestServedFromCache") {
        ignore(id);
      }
      if (auto it = exchanges.find(id); it != exchanges.end()) {
        std::vector<std::string>& seen = it->second.sessions;
        if (std::find(seen.begin(), seen.end(), session) == seen.end()) seen.push_back(session);
      }
    }
    changed.notify_all();
    send_outbox(lock);
  }

  // A frame or worker the page started: its network is watched before it may run.
  void on_attached(const CdpJson& p) {
    const std::string session = json_text(p, "sessionId");
    if (session.empty()) return;
    listen(session);
    const auto ignore_reply = [](const CdpJson*, const std::string&) {};
    outbox.push_back({"Network.enable", CdpJson::object(), session, ignore_reply});
    outbox.push_back({"Target.setAutoAttach",
                      {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                      session,
                      ignore_reply});
    outbox.push_back({"Runtime.runIfWaitingForDebugger", CdpJson::object(), session, ignore_reply});
  }

  Exchange& exchange(const std::string& id) {
    auto [it, made] = exchanges.try_emplace(id);
    if (made) it->second.order = next_order++;
    return it->second;
  }

  void ignore(const std::string& id) {
    ignored.insert(id);
    if (auto it = exchanges.find(id); it != exchanges.end()) {
      archive.give_back_budget(it->second.stored);
      exchanges.erase(it);
    }
  }

  void on_request(const std::string& session, const std::string& id, const CdpJson& p) {
    const CdpJson& request = p.contains("request") ? p["request"] : CdpJson::object();
    if (!is_http_url(json_text(request, "url"))) {
      // The viewer of a document reads its body from the browser under a URL of its own, from a
      // frame whose document has the document's URL.
      const auto viewer = viewers.find(json_text(p, "documentURL"));
      if (viewer == viewers.end() || exchanges.count(viewer->second) == 0) {
        ignore(id);
        return;
      }
      Exchange& carrier = exchange(id);
      carrier.stands_for = viewer->second;
      carrier.hops.push_back(Hop{request, p.value("wallTime", 0.0), std::nullopt, false, std::nullopt, false});
      viewers.erase(viewer);
      stream(session, id, carrier);
      return;
    }
    Exchange& ex = exchange(id);
    if (auto redirect = p.find("redirectResponse"); redirect != p.end() && !ex.hops.empty()) {
      Hop& previous = ex.hops.back();
      previous.response = *redirect;
      previous.has_extra_info = p.value("redirectHasExtraInfo", false);
      // A redirect's own body is not kept by the browser; the next hop starts a body afresh.
      archive.give_back_budget(ex.stored);
      ex.body.reset();
      ex.stored = ex.received = ex.expected = 0;
      ex.truncated.clear();
    }
    Hop hop;
    hop.request = request;
    hop.wall_time = p.value("wallTime", 0.0);
    if (request.value("hasPostData", false)) {
      std::string body;
      bool whole = request.contains("postDataEntries") && request["postDataEntries"].is_array();
      if (whole) {
        for (const auto& entry : request["postDataEntries"]) {
          if (!entry.contains("bytes")) whole = false;
          body += base64_decode(json_text(entry, "bytes"));
        }
      }
      if (whole) {
        hop.post_data = std::move(body);
      } else {
        hop.post_data_pending = true;
        fetch_post_data(session, id, ex.hops.size());
      }
    }
    ex.hops.push_back(std::move(hop));

    if (session == page_session && p.value("type", "") == "Document" && p.value("frameId", "") == frame_id &&
        p.value("loaderId", "") == id) {
      ex.main_document = true;
      if (main_id != id) main_hops.clear();
      main_id = id;
    }
    // Requests the page's scripts and parser make can stream from here on; a navigation can only
    // once its answer has come.
    stream(session, id, ex);
    release(id, false);
  }

  void on_response(const std::string& session, const std::string& id, const CdpJson& p) {
    auto it = exchanges.find(id);
    if (it == exchanges.end() || it->second.hops.empty()) return;
    Exchange& ex = it->second;
    const CdpJson& response = p.contains("response") ? p["response"] : CdpJson::object();
    // Answers from the browser's caches went over no network for this page.
    if (response.value("fromDiskCache", false) || response.value("fromPrefetchCache", false)) {
      ignore(id);
      return;
    }
    Hop& hop = ex.hops.back();
    const bool has_extra_info = p.value("hasExtraInfo", false);
    if (ex.stands_for.empty() && !has_extra_info && header_list(response.value("headers", CdpJson())).empty() &&
        json_text(response, "remoteIPAddress").empty()) {
      // An answer the browser made up for a frame of its own (the document a viewer is shown in),
      // with no headers and from no address: nothing came over the network.
      ignore(id);
      return;
    }
    hop.response = response;
    hop.has_extra_info = has_extra_info;
    const std::string mime = ascii_lower(json_text(response, "mimeType"));
    if (ex.stands_for.empty() && p.value("type", "") == "Document" &&
        (mime == "application/pdf" || mime == "text/pdf")) {
      // The page gets a stand-in that embeds the viewer; the document's own bytes come through
      // the viewer's stream.
      ex.body_elsewhere = true;
      archive.give_back_budget(ex.stored);
      ex.body.reset();
      ex.stored = ex.received = ex.expected = 0;
      viewers[json_text(response, "url")] = id;
      release(id, false);
      return;
    }
    stream(session, id, ex);
    release(id, false);
  }

  void on_data(const std::string& session, const std::string& id, const CdpJson& p) {
    auto it = exchanges.find(id);
    if (it == exchanges.end() || it->second.hops.empty()) return;
    Exchange& ex = it->second;
    if (ex.body_elsewhere) return;  // the stand-in's bytes, not the document's
    ex.expected += std::max(0LL, p.value("dataLength", 0LL));
    const auto data = p.find("data");
    if (data != p.end() && data->is_string() && !data->get_ref<const std::string&>().empty()) {
      append(ex, base64_decode(data->get_ref<const std::string&>()));
    } else if (!ex.finished) {
      // The body flows through another session than the one that reported the request (a frame
      // in a process of its own): it is streamed from there.
      stream(session, id, ex);
    }
  }

  void on_finished(const std::string& session, const std::string& id) {
    auto it = exchanges.find(id);
    if (it == exchanges.end() || it->second.hops.empty()) return;
    Exchange& ex = it->second;
    ex.finished = true;
    settle_body(session, id, ex);
    release(id, false);
  }

  // Once the body has come and every stream has answered: a body the streams did not carry
  // whole is asked for at once (the browser keeps a finished body only for a while).
  void settle_body(const std::string& session, const std::string& id, Exchange& ex) {
    if (!ex.finished || ex.streams_pending > 0 || ex.body_settled || ex.fetching || ex.body_elsewhere) return;
    // Bytes the streams did not carry, or carried twice; or nothing at all, which may be a body
    // the browser reported no data for.
    const bool missing = ex.received != ex.expected || ex.stored == 0;
    if (ex.truncated.empty() && missing && archive.budget_left() > 0) {
      ex.fetching = true;
      fetch_body(session, id);
      return;
    }
    if (ex.truncated.empty() && ex.received < ex.expected) ex.truncated = "length";  // the page's budget
    ex.body_settled = true;
  }

  void on_failed(const std::string& id) {
    auto it = exchanges.find(id);
    if (it == exchanges.end()) return;
    Exchange& ex = it->second;
    // No answer for the last request: its redirects are still kept.
    if (!ex.hops.empty() && ex.written < ex.hops.size()) ex.hops.pop_back();
    archive.give_back_budget(ex.stored);
    ex.body.reset();
    ex.stored = 0;
    ex.failed = true;
    release(id, false);
  }

  // ---- asking the browser ----

  void stream(const std::string& session, const std::string& id, Exchange& ex) {
    if (ex.stream_sessions.count(session) != 0 || archive.budget_left() <= 0) return;
    ex.stream_sessions.insert(session);
    ++ex.streams_pending;
    std::weak_ptr<Core> weak = weak_from_this();
    outbox.push_back({"Network.streamResourceContent",
                      {{"requestId", id}},
                      session,
                      [weak, id, session](const CdpJson* result, const std::string&) {
                        if (auto core = weak.lock()) core->on_stream_reply(session, id, result);
                      }});
  }

  void on_stream_reply(const std::string& session, const std::string& id, const CdpJson* result) {
    std::unique_lock lock(mutex);
    if (closed) return;
    auto it = exchanges.find(id);
    if (it == exchanges.end()) return;
    Exchange& ex = it->second;
    --ex.streams_pending;
    if (result != nullptr) {
      // What the browser kept before streaming began; what comes later arrives with the events.
      append(ex, base64_decode(json_text(*result, "bufferedData")));
    } else {
      // Too early (a navigation's body is not there before its answer) or from the wrong
      // session: a later event of that session tries again.
      ex.stream_sessions.erase(session);
    }
    settle_body(session, id, ex);
    release(id, false);
    changed.notify_all();
    send_outbox(lock);
  }

  void fetch_body(const std::string& session, const std::string& id) {
    if (auto it = exchanges.find(id); it != exchanges.end()) it->second.body_asked.insert(session);
    std::weak_ptr<Core> weak = weak_from_this();
    outbox.push_back({"Network.getResponseBody",
                      {{"requestId", id}},
                      session,
                      [weak, id](const CdpJson* result, const std::string&) {
                        if (auto core = weak.lock()) core->on_body_reply(id, result);
                      }});
  }

  void on_body_reply(const std::string& id, const CdpJson* result) {
    std::unique_lock lock(mutex);
    if (closed) return;
    auto it = exchanges.find(id);
    if (it == exchanges.end()) return;
    Exchange& ex = it->second;
    if (result == nullptr) {
      // Not kept by the session asked: ask the next session that reported the request.
      for (const std::string& session : ex.sessions) {
        if (ex.body_asked.count(session) != 0) continue;
        fetch_body(session, id);
        send_outbox(lock);
        return;
      }
    }
    ex.fetching = false;
    ex.body_settled = true;
    if (result != nullptr) {
      // The whole body replaces whatever part of it the streams carried.
      const std::string text = json_text(*result, "body");
      const std::string body = result->value("base64Encoded", false) ? base64_decode(text) : text;
      archive.give_back_budget(ex.stored);
      if (ex.body.get() >= 0) {
        if (::ftruncate(ex.body.get(), 0) != 0 || ::lseek(ex.body.get(), 0, SEEK_SET) != 0) {
          note_failure("Cannot reuse a body's file: " + errno_text());
        }
      }
      ex.stored = ex.received = 0;
      ex.truncated.clear();
      append(ex, body);
    } else if (ex.received != ex.expected && ex.truncated.empty()) {
      ex.truncated = "unspecified";  // the browser no longer had it
    }
    release(id, false);
    changed.notify_all();
    send_outbox(lock);
  }

  void fetch_post_data(const std::string& session, const std::string& id, std::size_t hop) {
    std::weak_ptr<Core> weak = weak_from_this();
    outbox.push_back({"Network.getRequestPostData",
                      {{"requestId", id}},
                      session,
                      [weak, id, hop](const CdpJson* result, const std::string&) {
                        if (auto core = weak.lock()) core->on_post_data_reply(id, hop, result);
                      }});
  }

  void on_post_data_reply(const std::string& id, std::size_t index, const CdpJson* result) {
    std::unique_lock lock(mutex);
    if (closed) return;
    auto it = exchanges.find(id);
    if (it == exchanges.end() || index >= it->second.hops.size()) return;
    Hop& hop = it->second.hops[index];
    hop.post_data_pending = false;
    if (result != nullptr) {
      const std::string text = json_text(*result, "postData");
      hop.post_data = result->value("base64Encoded", false) ? base64_decode(text) : text;
    }
    release(id, false);
    changed.notify_all();
    send_outbox(lock);
  }

  // ---- bodies ----

  // Keeps what fits in the body's and the page's bounds; the rest is counted and dropped.
  void append(Exchange& ex, std::string_view bytes) {
    if (bytes.empty()) return;
    ex.received += static_cast<long long>(bytes.size());
    if (!ex.truncated.empty()) return;
    const long long room = std::max(0LL, archive.settings().max_response_bytes - ex.stored);
    const long long granted = archive.take_budget(std::min(static_cast<long long>(bytes.size()), room));
    if (granted > 0) {
      try {
        if (ex.body.get() < 0) ex.body = archive.spill_file();
      } catch (const std::exception& e) {
        archive.give_back_budget(granted);
        note_failure(e.what());
        ex.truncated = "unspecified";
        return;
      }
      if (!write_all(ex.body.get(), bytes.substr(0, static_cast<std::size_t>(granted)))) {
        archive.give_back_budget(granted);
        note_failure("Cannot keep a body for the archive: " + errno_text());
        ex.truncated = "unspecified";
        return;
      }
      ex.stored += granted;
    }
    if (granted < static_cast<long long>(bytes.size())) ex.truncated = "length";
  }

  void note_failure(const std::string& what) {
    if (failure.empty()) failure = what;
  }

  // ---- handing hops to the writer ----

  // Hands the exchange's hops that are complete to the writer, in order. With `force` (the end),
  // what is still missing is no longer waited for: a body still loading is written as it stands.
  void release(const std::string& id, bool force) {
    auto it = exchanges.find(id);
    if (it == exchanges.end()) return;
    Exchange& ex = it->second;
    if (!ex.stands_for.empty()) {
      hand_over(id, force);
      return;
    }
    while (ex.written < ex.hops.size()) {
      const std::size_t i = ex.written;
      const Hop& hop = ex.hops[i];
      const bool last = i + 1 == ex.hops.size();
      if (!hop.response) break;
      const bool body_done = !last || (ex.finished && ex.body_settled && !ex.fetching);
      const bool extra_done =
          !hop.has_extra_info || (ex.request_extra_info.size() > i && ex.response_extra_info.size() > i);
      if (!force && (!body_done || hop.post_data_pending || !extra_done)) break;
      if (last && !body_done && ex.truncated.empty()) ex.truncated = ex.body_elsewhere ? "unspecified" : "time";
      jobs.push_back(make_job(id, ex, i, last));
      ++ex.written;
      job_ready.notify_one();
    }
    if (ex.written == ex.hops.size() && (ex.failed || ex.finished || force)) exchanges.erase(it);
  }

  // A viewer's stream, once its body is complete (or at the end, as it stands), gives the body to
  // the document it carries and goes.
  void hand_over(const std::string& id, bool force) {
    Exchange& carrier = exchanges[id];
    const bool done = carrier.finished && carrier.body_settled && !carrier.fetching;
    if (!done && !force) return;
    auto document = exchanges.find(carrier.stands_for);
    if (document != exchanges.end()) {
      Exchange& target = document->second;
      target.body = std::move(carrier.body);
      target.stored = carrier.stored;
      target.received = carrier.received;
      target.expected = carrier.expected;
      target.truncated = done || !carrier.truncated.empty() ? carrier.truncated : "time";
      target.body_elsewhere = false;
      target.body_settled = true;
      carrier.stored = 0;
    } else {
      archive.give_back_budget(carrier.stored);
    }
    const std::string document_id = carrier.stands_for;
    exchanges.erase(id);
    ignored.insert(id);
    release(document_id, force);
  }

  Job make_job(const std::string& id, Exchange& ex, std::size_t i, bool last) {
    const Hop& hop = ex.hops[i];
    const CdpJson& response = *hop.response;
    Job job;
    job.url = json_text(hop.request, "url");
    job.method = json_text(hop.request, "method");
    job.date = rfc3339_utc(hop.wall_time);
    const CdpJson* sent = i < ex.request_extra_info.size() ? &ex.request_extra_info[i] : nullptr;
    job.request_headers = request_header_list(
        sent != nullptr && sent->contains("headers") ? (*sent)["headers"] : hop.request.value("headers", CdpJson()),
        job.url);
    job.request_body = hop.post_data.value_or("");

    job.status = response.value("status", 0);
    job.reason = json_text(response, "statusText");
    job.response_headers = response_header_list(response.value("headers", CdpJson::object()));
    // The raw headers as received (with Set-Cookie and the server's order) when the browser
    // reported them for this answer.
    if (i < ex.response_extra_info.size()) {
      const CdpJson& raw = ex.response_extra_info[i];
      if (raw.value("statusCode", job.status) == job.status) {
        const std::string text = json_text(raw, "headersText");
        if (!text.empty()) {
          HttpResponseHead parsed = parse_http_response_head(text);
          job.response_headers = std::move(parsed.headers);
          job.reason = std::move(parsed.reason);
        } else if (raw.contains("headers")) {
          job.response_headers = response_header_list(raw["headers"]);
        }
      }
    }
    if (last) {
      job.body = std::move(ex.body);
      job.body_size = ex.stored;
      job.truncated = ex.truncated;
    }
    if (ex.main_document && id == main_id) {
      main_hops.push_back({job.url, job.status, job.response_headers, response.value("securityDetails", CdpJson())});
    }
    return job;
  }

  // ---- the writer thread ----

  void write_loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        job_ready.wait(lock, [this] { return !jobs.empty() || writer_stop; });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        if (!failure.empty()) continue;  // the file is no longer written to after a failure
      }
      try {
        write_job(job);
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        note_failure(e.what());
      }
    }
  }

  void write_job(const Job& job) {
    const std::string response_id = new_warc_record_id();
    WarcRecordHead response{"response", job.url, job.date, "application/http;msgtype=response", response_id, {}};
    if (!job.truncated.empty()) response.fields.emplace_back("WARC-Truncated", job.truncated);
    const std::string head =
        http_response_head(job.status, job.reason, headers_for_decoded_body(job.response_headers, job.body_size));
    if (job.body.get() >= 0 && job.body_size > 0) {
      archive.write_fd(response, head, job.body.get());
    } else {
      archive.write(response, head, "");
    }
    const WarcRecordHead request{
        "request", job.url, job.date, "application/http;msgtype=request", "", {{"WARC-Concurrent-To", response_id}}};
    archive.write(request, http_request_head(job.method, request_target(job.url), job.request_headers),
                  job.request_body);
  }

  // ---- the end ----

  [[nodiscard]] bool bodies_settled() const {
    for (const auto& [id, ex] : exchanges) {
      if (ex.fetching || ex.streams_pending > 0) return false;
      for (std::size_t i = ex.written; i < ex.hops.size(); ++i) {
        if (ex.hops[i].post_data_pending) return false;
      }
    }
    return true;
  }

  [[nodiscard]] bool all_written() const {
    for (const auto& [id, ex] : exchanges) {
      if (ex.finished && ex.written < ex.hops.size()) return false;
    }
    return true;
  }

  // Stops listening and lets the writer end once it has written what it was handed. Returns the
  // tokens to unsubscribe, which must happen without the lock.
  std::vector<int> close(std::unique_lock<std::mutex>& lock) {
    closed = true;
    writer_stop = true;
    job_ready.notify_all();
    std::vector<int> out = std::exchange(tokens, {});
    lock.unlock();
    return out;
  }
};

NetworkRecorder::NetworkRecorder(DevToolsClient& client, std::string session, std::string frame_id,
                                 PageArchive& archive)
    : core_(std::make_shared<Core>(client, std::move(session), std::move(frame_id), archive)) {
  std::lock_guard lock(core_->mutex);
  core_->listen(core_->page_session);
  core_->writer = std::thread([core = core_.get()] { core->write_loop(); });
}

NetworkRecorder::~NetworkRecorder() {
  std::unique_lock lock(core_->mutex);
  const std::vector<int> tokens = core_->close(lock);
  for (int token : tokens) core_->client.unsubscribe(token);
  if (core_->writer.joinable()) core_->writer.join();
}

void NetworkRecorder::start(milliseconds limit) {
  core_->client.call("Target.setAutoAttach",
                     {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, core_->page_session,
                     limit);
}

void NetworkRecorder::finish(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(core_->mutex);
  if (core_->closed) return;
  core_->changed.wait_until(lock, deadline, [this] { return core_->bodies_settled(); });
  core_->changed.wait_until(lock, std::min(deadline, Clock::now() + EXTRA_INFO_GRACE),
                            [this] { return core_->bodies_settled() && core_->all_written(); });
  // What is left goes now, in the order the requests were first seen.
  // Viewers' streams first, so that their documents go with what has come of their bodies.
  std::vector<std::tuple<bool, long long, std::string>> left;
  for (const auto& [id, ex] : core_->exchanges) left.emplace_back(ex.stands_for.empty(), ex.order, id);
  std::sort(left.begin(), left.end());
  for (const auto& [plain, order, id] : left) core_->release(id, true);
  const std::vector<int> tokens = core_->close(lock);
  for (int token : tokens) core_->client.unsubscribe(token);
  if (core_->writer.joinable()) core_->writer.join();
  std::lock_guard relock(core_->mutex);
  if (!core_->failure.empty()) {
    throw std::runtime_error("The page's archive records could not be written: " + core_->failure);
  }
}

Json NetworkRecorder::main_document(milliseconds limit) {
  std::vector<MainHop> hops;
  {
    std::lock_guard lock(core_->mutex);
    hops = core_->main_hops;
  }
  Json out = Json::object();
  out["redirects"] = Json::array();
  out["response"] = nullptr;
  out["tls"] = nullptr;
  if (hops.empty()) return out;
  for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
    Json hop = Json::object();
    hop["url"] = hops[i].url;
    hop["status"] = hops[i].status;
    hop["location"] = header_value(hops[i].headers, "Location");
    out["redirects"].push_back(std::move(hop));
  }
  const MainHop& last = hops.back();
  Json response = Json::object();
  response["status"] = last.status;
  response["headers"] = headers_json(last.headers);
  out["response"] = std::move(response);

  const CdpJson& security = last.security_details;
  const UrlSpans parts = split_url_as_written(last.url);
  if (!security.is_object() || !parts.scheme || !ascii_iequals(*parts.scheme, "https")) return out;
  Json tls = Json::object();
  tls["protocol"] = json_text(security, "protocol");
  tls["cipher"] = json_text(security, "cipher");
  tls["subject"] = json_text(security, "subjectName");
  tls["issuer"] = json_text(security, "issuer");
  tls["valid_from"] = rfc3339_utc(security.value("validFrom", 0.0), false);
  tls["valid_to"] = rfc3339_utc(security.value("validTo", 0.0), false);
  tls["san"] = Json::array();
  if (auto san = security.find("sanList"); san != security.end() && san->is_array()) {
    for (const auto& name : *san) {
      if (name.is_string()) tls["san"].push_back(name.get<std::string>());
    }
  }
  // The certificates as the browser holds them for the origin: base64 DER, the server's first.
  tls["chain"] = Json::array();
  try {
    const std::string origin = std::string(*parts.scheme) + "://" + std::string(parts.authority.value_or(""));
    const CdpJson reply =
        core_->client.call("Network.getCertificate", {{"origin", origin}}, core_->page_session, limit);
    if (auto names = reply.find("tableNames"); names != reply.end() && names->is_array()) {
      for (const auto& der : *names) {
        if (der.is_string()) tls["chain"].push_back(der.get<std::string>());
      }
    }
  } catch (const CdpError&) {
    // A browser that cannot say leaves the chain empty; the other facts stand.
  }
  out["tls"] = std::move(tls);
  return out;
}

Json browser_facts(DevToolsClient& client, milliseconds limit) {
  Json out = Json::object();
  out["product"] = nullptr;
  out["version"] = nullptr;
  try {
    const CdpJson reply = client.call("Browser.getVersion", CdpJson::object(), {}, limit);
    const std::string product = json_text(reply, "product");  // "HeadlessChrome/156.0.8078.149"
    out["product"] = product;
    const std::size_t slash = product.find('/');
    out["version"] = slash == std::string::npos ? product : product.substr(slash + 1);
  } catch (const CdpError&) {
    // Left as nulls: the browser did not say.
  }
  return out;
}

void write_closing_records(PageArchive& archive, const PageClosing& closing) {
  std::string url = closing.page.url_final.value_or("");
  if (url.empty()) url = closing.url_requested;

  if (!closing.screenshot_file.empty()) {
    UniqueFd png(::open(closing.screenshot_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (png.get() >= 0) {
      archive.write_fd({"resource", "urn:screenshot:" + url, "", "image/png", "", {}}, "", png.get());
    }
  }
  if (closing.text) {
    archive.write({"resource", "urn:text:" + url, "", "text/plain; charset=utf-8", "", {}}, "", *closing.text);
  }

  const PageArchiveSettings& settings = archive.settings();
  Json page = to_json(closing.page);
  // The record names the screenshot as the run log does, wherever the child wrote it first.
  if (!settings.screenshot.empty() && page.contains("screenshot")) page["screenshot"] = settings.screenshot;
  Json provenance = Json::object();
  provenance["url_requested"] = closing.url_requested;
  provenance["page"] = std::move(page);
  for (const char* key : {"redirects", "response", "tls"}) {
    provenance[key] = closing.main_document.contains(key) ? closing.main_document[key] : Json();
  }
  provenance["capture_start"] = closing.capture_start;
  provenance["capture_end"] = closing.capture_end;
  provenance["browser"] = closing.browser;
  provenance["completeness"] = closing.completeness ? to_json(*closing.completeness) : Json();
  provenance["skimrook_version"] = SKIMROOK_VERSION;
  // The run's facts, after the capture's own; a key the capture has already set keeps its value.
  for (const auto& [key, value] : settings.provenance.items()) {
    if (!provenance.contains(key) && key != "text") provenance[key] = value;
  }
  provenance["text"] = closing.text ? Json(*closing.text) : Json();
  archive.write({"metadata", closing.url_requested, "", "application/json", "", {}}, "", dump_json(provenance));
}

}  // namespace skimrook
