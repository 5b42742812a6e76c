#include "exchange_tracker.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "ascii.h"
#include "base64.h"
#include "url.h"

namespace skimrook {

namespace {

// What a session keeps of all bodies together unless told otherwise (the browser's own default).
constexpr long long kBrowserTotalDefault = 200'000'000;

// Only what went over HTTP is recorded: data, blob and the browser's own URLs are not.
bool is_http_url(std::string_view url) {
  const UrlSpans parts = split_url_as_written(url);
  return parts.scheme && (ascii_iequals(*parts.scheme, "http") || ascii_iequals(*parts.scheme, "https"));
}

std::string json_text(const CdpJson& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

long long json_count(const CdpJson& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? std::max(0LL, found->get<long long>()) : 0;
}

const CdpJson& json_member(const CdpJson& object, const char* key) {
  static const CdpJson none = CdpJson::object();
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found != object.end() ? *found : none;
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

std::string authority_of(std::string_view url) {
  const UrlSpans parts = split_url_as_written(url);
  return parts.authority ? std::string(*parts.authority) : std::string();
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

int clamp_to_int(long long value) { return static_cast<int>(std::clamp(value, 0LL, static_cast<long long>(INT_MAX))); }

}  // namespace

ExchangeTracker::ExchangeTracker(std::string page_session, std::string frame_id, TrackerLimits limits)
    : page_session_(std::move(page_session)), frame_id_(std::move(frame_id)), limits_(limits) {}

namespace {

// Network.enable for a session: it keeps up to `keeps` of each body, so that a stream that begins
// late still finds the body's beginning.
CdpJson network_enable_params(long long keeps) {
  return {{"maxResourceBufferSize", clamp_to_int(keeps)},
          {"maxTotalBufferSize", clamp_to_int(std::max(kBrowserTotalDefault, 2 * keeps))}};
}

const CdpJson kAutoAttach = {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};

}  // namespace

std::vector<TrackerCommand> ExchangeTracker::page_setup() const {
  return {{0, "Network.enable", network_enable_params(limits_.browser_keeps), page_session_, false},
          {0, "Target.setAutoAttach", kAutoAttach, page_session_, false}};
}

long long ExchangeTracker::command(std::string method, CdpJson params, std::string session,
                                   std::optional<Waiting> waiting, TrackerActions& out, bool streams_body) {
  long long token = 0;
  if (waiting) {
    token = next_token_++;
    waiting_[token] = std::move(*waiting);
  }
  out.commands.push_back({token, std::move(method), std::move(params), std::move(session), streams_body});
  return token;
}

// ---- events ----

TrackerActions ExchangeTracker::on_event(std::string_view method_view, std::string_view session_view, const CdpJson& p,
                                         long long budget) {
  TrackerActions out;
  if (closed_) return out;
  const std::string method(method_view);
  const std::string session(session_view);
  if (method == "Target.attachedToTarget") {
    on_attached(p, out);
    return out;
  }
  const std::string id = json_text(p, "requestId");
  if (id.empty() || ignored_.count(id) != 0) return out;
  const auto note_session = [&] {
    if (auto it = exchanges_.find(id); it != exchanges_.end()) {
      std::vector<std::string>& seen = it->second.sessions;
      if (std::find(seen.begin(), seen.end(), session) == seen.end()) seen.push_back(session);
    }
  };
  note_session();
  if (method == "Network.requestWillBeSent") {
    on_request(session, id, p, budget, out);
  } else if (method == "Network.requestWillBeSentExtraInfo") {
    exchange(id).request_extra_info.push_back(p);
    release(id, false, out);
  } else if (method == "Network.responseReceivedExtraInfo") {
    exchange(id).response_extra_info.push_back(p);
    release(id, false, out);
  } else if (method == "Network.responseReceived") {
    on_response(session, id, p, budget, out);
  } else if (method == "Network.dataReceived") {
    on_data(session, id, p, budget, out);
  } else if (method == "Network.loadingFinished") {
    on_finished(id, budget, out);
  } else if (method == "Network.loadingFailed") {
    on_failed(id, budget, out);
  } else if (method == "Network.requestServedFromCache") {
    ignore(id, out);
  }
  note_session();
  return out;
}

// A frame or worker the page started: its network is watched before it may run.
void ExchangeTracker::on_attached(const CdpJson& p, TrackerActions& out) {
  const std::string session = json_text(p, "sessionId");
  if (session.empty()) return;
  out.listen.push_back(session);
  command("Network.enable", network_enable_params(limits_.browser_keeps), session, std::nullopt, out);
  command("Target.setAutoAttach", kAutoAttach, session, std::nullopt, out);
  command("Runtime.runIfWaitingForDebugger", CdpJson::object(), session, std::nullopt, out);
}

ExchangeTracker::Exchange& ExchangeTracker::exchange(const std::string& id) {
  auto [it, made] = exchanges_.try_emplace(id);
  if (made) {
    it->second.id = id;
    it->second.order = next_order_++;
    it->second.body.id = next_body_++;
  }
  return it->second;
}

void ExchangeTracker::ignore(const std::string& id, TrackerActions& out) {
  ignored_.insert(id);
  if (auto it = exchanges_.find(id); it != exchanges_.end()) {
    drop_body(it->second, out);
    exchanges_.erase(it);
  }
}

// The exchange keeps no body: whatever its body holds, or is still being given, is forgotten.
void ExchangeTracker::drop_body(Exchange& ex, TrackerActions& out) {
  if (ex.body.id != 0) out.bodies.push_back({BodyStep::Kind::kDrop, ex.body.id, {}});
  ex.body.id = 0;
  ex.body.kept = 0;
}

// The exchange's body starts afresh (a redirect's own body is not kept by the browser). A stream
// that is open goes on for the next answer: the browser streams by request, and starts that
// request's data afresh too.
void ExchangeTracker::new_body(Exchange& ex, TrackerActions& out) {
  drop_body(ex, out);
  ex.body = Body{};
  ex.body.id = next_body_++;
  ex.settled = false;
  ex.truncated.clear();
}

void ExchangeTracker::on_request(const std::string& session, const std::string& id, const CdpJson& p, long long budget,
                                 TrackerActions& out) {
  const CdpJson& request = json_member(p, "request");
  if (!is_http_url(json_text(request, "url"))) {
    // The viewer of a document reads its body from the browser under a URL of its own, from a
    // frame whose document has the document's URL.
    const auto viewer = viewers_.find(json_text(p, "documentURL"));
    if (viewer == viewers_.end() || exchanges_.count(viewer->second) == 0) {
      ignore(id, out);
      return;
    }
    Exchange& carrier = exchange(id);
    carrier.stands_for = viewer->second;
    carrier.hops.push_back(Hop{request, p.value("wallTime", 0.0), std::nullopt, false, std::nullopt, false});
    viewers_.erase(viewer);
    ask_stream(carrier, session, budget, out);
    return;
  }
  Exchange& ex = exchange(id);
  if (auto redirect = p.find("redirectResponse"); redirect != p.end() && !ex.hops.empty()) {
    Hop& previous = ex.hops.back();
    previous.response = *redirect;
    previous.has_extra_info = p.value("redirectHasExtraInfo", false);
    new_body(ex, out);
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
      command("Network.getRequestPostData", {{"requestId", id}}, session,
              Waiting{ReplyKind::kPostData, id, session, ex.hops.size()}, out);
    }
  }
  ex.hops.push_back(std::move(hop));

  if (session == page_session_ && p.value("type", "") == "Document" && p.value("frameId", "") == frame_id_ &&
      p.value("loaderId", "") == id) {
    ex.main_document = true;
    if (main_id_ != id) main_hops_.clear();
    main_id_ = id;
  }
  // Requests the page's scripts and parser make stream from their first byte; a navigation's
  // stream begins once the document that reads it is there.
  ask_stream(ex, session, budget, out);
  release(id, false, out);
}

void ExchangeTracker::on_response(const std::string& session, const std::string& id, const CdpJson& p, long long budget,
                                  TrackerActions& out) {
  auto it = exchanges_.find(id);
  if (it == exchanges_.end() || it->second.hops.empty()) return;
  Exchange& ex = it->second;
  const CdpJson& response = json_member(p, "response");
  // Answers from the browser's caches went over no network for this page.
  if (response.value("fromDiskCache", false) || response.value("fromPrefetchCache", false)) {
    ignore(id, out);
    return;
  }
  const bool has_extra_info = p.value("hasExtraInfo", false);
  if (ex.stands_for.empty() && !has_extra_info && header_list(json_member(response, "headers")).empty() &&
      json_text(response, "remoteIPAddress").empty()) {
    // An answer the browser made up for a frame of its own (the document a viewer is shown in),
    // with no headers and from no address: nothing came over the network.
    ignore(id, out);
    return;
  }
  Hop& hop = ex.hops.back();
  hop.response = response;
  hop.has_extra_info = has_extra_info;
  const std::string mime = ascii_lower(json_text(response, "mimeType"));
  if (ex.stands_for.empty() && p.value("type", "") == "Document" && (mime == "application/pdf" || mime == "text/pdf")) {
    // The page gets a stand-in that embeds the viewer; the document's own bytes come through
    // the viewer's request.
    ex.body_elsewhere = true;
    new_body(ex, out);
    viewers_[json_text(response, "url")] = id;
    release(id, false, out);
    return;
  }
  ask_stream(ex, session, budget, out);
  release(id, false, out);
}

void ExchangeTracker::on_data(const std::string& session, const std::string& id, const CdpJson& p, long long budget,
                              TrackerActions& out) {
  auto it = exchanges_.find(id);
  if (it == exchanges_.end() || it->second.hops.empty()) return;
  Exchange& ex = it->second;
  if (ex.body_elsewhere || ex.settled) return;  // the stand-in's bytes, or a body already taken whole
  Body& body = ex.body;
  const long long length = json_count(p, "dataLength");
  body.reported[session] += length;
  body.encoded += json_count(p, "encodedDataLength");
  const auto data = p.find("data");
  const bool has_data = data != p.end() && data->is_string() && !data->get_ref<const std::string&>().empty();
  if (session != ex.stream_session || ex.stream == Stream::kRefused || ex.stream == Stream::kNone) {
    // The body flows through this session (a frame in a process of its own reports it there
    // rather than where the request was first seen): it is streamed from here, unless a stream
    // is already on its way elsewhere. Bytes that come with data from a session never asked are
    // not placed.
    if (!has_data && length > 0 && ex.stream != Stream::kAsked && ex.stream != Stream::kOpen) {
      ask_stream(ex, session, budget, out);
    }
    return;
  }
  if (!has_data) {
    if (length == 0) return;
    if (ex.stream == Stream::kAsked && body.held.empty()) {
      body.unstreamed += length;  // the reply's bufferedData holds these
    } else {
      body.intact = false;  // bytes reported after streaming began, without them: a gap
    }
    return;
  }
  std::string bytes = base64_decode(data->get_ref<const std::string&>());
  if (static_cast<long long>(bytes.size()) != length) body.intact = false;
  if (!body.intact) return;
  if (ex.stream == Stream::kAsked) {
    // Before the stream's reply: its place is after the reply's bufferedData.
    body.held_bytes += static_cast<long long>(bytes.size());
    if (body.held_bytes > limits_.held_limit) {
      body.intact = false;
      body.held.clear();
      return;
    }
    body.held.push_back(std::move(bytes));
    return;
  }
  keep(ex, std::move(bytes), out);
}

void ExchangeTracker::keep(Exchange& ex, std::string bytes, TrackerActions& out) {
  if (bytes.empty() || ex.body.id == 0) return;
  ex.body.kept += static_cast<long long>(bytes.size());
  out.bodies.push_back({BodyStep::Kind::kKeep, ex.body.id, std::move(bytes)});
}

void ExchangeTracker::on_finished(const std::string& id, long long budget, TrackerActions& out) {
  auto it = exchanges_.find(id);
  if (it == exchanges_.end() || it->second.hops.empty()) return;
  Exchange& ex = it->second;
  ex.finished = true;
  settle(ex, budget, out);
  release(id, false, out);
}

void ExchangeTracker::on_failed(const std::string& id, long long budget, TrackerActions& out) {
  auto it = exchanges_.find(id);
  if (it == exchanges_.end()) return;
  Exchange& ex = it->second;
  if (!ex.stands_for.empty() && !ex.hops.empty() && ex.hops.back().response) {
    // A viewer stops its request once it has read what it wants: the document's body is what
    // came, as far as it goes.
    ex.finished = true;
    ex.cut_off = true;
    settle(ex, budget, out);
    release(id, false, out);
    return;
  }
  // No answer for the last request: its redirects are still kept.
  if (!ex.hops.empty() && ex.written < ex.hops.size()) ex.hops.pop_back();
  drop_body(ex, out);
  ex.failed = true;
  release(id, false, out);
}

// ---- bodies ----

void ExchangeTracker::ask_stream(Exchange& ex, const std::string& session, long long budget, TrackerActions& out) {
  // One stream at a time, and none once the body is done or the page has no budget left.
  if (ex.stream == Stream::kAsked || ex.stream == Stream::kOpen || ex.finished || ex.body_elsewhere || budget <= 0) {
    return;
  }
  send_stream(ex, session, out);
}

void ExchangeTracker::send_stream(Exchange& ex, const std::string& session, TrackerActions& out) {
  ex.stream = Stream::kAsked;
  ex.stream_session = session;
  ex.body.unstreamed = ex.body.reported[session];
  command("Network.streamResourceContent", {{"requestId", ex.id}}, session,
          Waiting{ReplyKind::kStream, ex.id, session, 0}, out, true);
}

long long ExchangeTracker::stream_target(long long token) const {
  const auto waiting = waiting_.find(token);
  if (closed_ || waiting == waiting_.end() || waiting->second.kind != ReplyKind::kStream) return 0;
  const auto it = exchanges_.find(waiting->second.exchange);
  if (it == exchanges_.end() || it->second.settled || it->second.body_elsewhere) return 0;
  return it->second.body.id;
}

void ExchangeTracker::on_stream_reply(const Waiting& waiting, const CdpJson* result, long long streamed,
                                      long long budget, TrackerActions& out) {
  auto it = exchanges_.find(waiting.exchange);
  if (it == exchanges_.end()) return;
  Exchange& ex = it->second;
  Body& body = ex.body;
  if (ex.body_elsewhere) {
    // The stand-in's bytes: the document's own come from the viewer.
    ex.stream = result != nullptr ? Stream::kOpen : Stream::kRefused;
    return;
  }
  if (result == nullptr) {
    // Too early (a navigation's document is not there yet), from a session that does not hold the
    // request, or too late (the body is complete and kept as text): a later event of a session
    // that has it asks again, or the body is asked for whole.
    ex.stream = Stream::kRefused;
    body.held.clear();
    body.held_bytes = 0;
    if (streamed > 0 && body.id != 0) out.bodies.push_back({BodyStep::Kind::kRestart, body.id, {}});
    // Another session may already have reported the body's bytes while this one was asked.
    for (const auto& [session, bytes] : body.reported) {
      if (session != waiting.session && bytes > 0) {
        ask_stream(ex, session, budget, out);
        break;
      }
    }
    settle(ex, budget, out);
    release(ex.id, false, out);
    return;
  }
  ex.stream = Stream::kOpen;
  std::string inline_bytes;
  if (streamed < 0) {
    inline_bytes = base64_decode(json_text(*result, "bufferedData"));
    streamed = static_cast<long long>(inline_bytes.size());
  }
  if (ex.settled) {
    // Taken whole meanwhile: what the stream brought is not wanted.
    if (inline_bytes.empty() && streamed > 0 && body.id != 0)
      out.bodies.push_back({BodyStep::Kind::kRestart, body.id, {}});
    return;
  }
  if (body.intact && streamed == body.unstreamed) {
    // What the session held before streaming began, then what came with data since, in order.
    if (!inline_bytes.empty()) {
      keep(ex, std::move(inline_bytes), out);
    } else {
      body.kept += streamed;
    }
    for (auto& piece : body.held) keep(ex, std::move(piece), out);
  } else {
    // The reply does not hold exactly what was reported before it (the browser's buffer had
    // dropped some, or the counts do not add up): none of the stream's bytes can be placed.
    body.intact = false;
    body.kept = 0;
    if (inline_bytes.empty() && streamed > 0 && body.id != 0)
      out.bodies.push_back({BodyStep::Kind::kRestart, body.id, {}});
  }
  body.held.clear();
  body.held_bytes = 0;
  settle(ex, budget, out);
  release(ex.id, false, out);
}

// Once the body has come and no stream is awaited: a body the stream carried whole and in order
// is complete; any other is asked for whole while the browser still keeps it, or written with the
// bytes known to be in their place.
void ExchangeTracker::settle(Exchange& ex, long long budget, TrackerActions& out) {
  if (!ex.finished || ex.settled || ex.fetching || ex.stream == Stream::kAsked || ex.body_elsewhere) return;
  const Body& body = ex.body;
  const long long total = reported_total(body);
  long long streamed_total = -1;
  if (ex.stream == Stream::kOpen) {
    const auto found = body.reported.find(ex.stream_session);
    streamed_total = found == body.reported.end() ? 0 : found->second;
  }
  bool agree = true;  // no other session reported a different body
  for (const auto& [session, bytes] : body.reported) {
    if (bytes != 0 && bytes != streamed_total) agree = false;
  }
  if (ex.stream == Stream::kOpen && body.intact && body.kept == streamed_total && agree && total > 0) {
    if (ex.before_late) {
      if (ex.before_late->first != 0) out.bodies.push_back({BodyStep::Kind::kDrop, ex.before_late->first, {}});
      ex.before_late.reset();
    }
    ex.settled = true;
    if (ex.cut_off && !announced_whole(ex, body.kept)) ex.truncated = "unspecified";
    return;
  }
  // Too big to be asked for whole, a complete body may still be held whole by the session that
  // received it (as bytes, unless it was made into text): a stream asked now gives all of it in
  // its reply, which must hold every byte that session reported.
  if (total > limits_.whole_limit && budget > 0 && !ex.late_stream && (ex.stream != Stream::kOpen || !body.intact)) {
    for (const auto& [session, bytes] : body.reported) {
      if (bytes != total) continue;
      // Into a body of its own: what was kept in place so far stays, should this fail too.
      ex.late_stream = true;
      ex.before_late = {ex.body.id, ex.body.kept};
      ex.body.id = ex.body.id != 0 ? next_body_++ : 0;
      ex.body.kept = 0;
      ex.body.intact = true;
      ex.body.held.clear();
      ex.body.held_bytes = 0;
      send_stream(ex, session, out);
      return;
    }
  }
  if (ex.before_late) {
    // The late stream did not give the body either: back to what was kept in place before it.
    if (ex.body.id != 0) out.bodies.push_back({BodyStep::Kind::kDrop, ex.body.id, {}});
    ex.body.id = ex.before_late->first;
    ex.body.kept = ex.before_late->second;
    ex.body.intact = false;
    ex.before_late.reset();
  }
  // Asked for whole, first of the session that streamed it. Nothing reported at all may be an
  // empty body or one the browser reported no data for: the browser says which.
  if (total <= limits_.whole_limit && total <= budget && budget > 0 && !ex.sessions.empty()) {
    const bool streamed_here =
        std::find(ex.sessions.begin(), ex.sessions.end(), ex.stream_session) != ex.sessions.end();
    fetch_whole(ex, streamed_here ? ex.stream_session : ex.sessions.front(), out);
    return;
  }
  give_up(ex, budget <= 0 && total > 0 ? "length" : "unspecified");
}

void ExchangeTracker::fetch_whole(Exchange& ex, const std::string& session, TrackerActions& out) {
  ex.fetching = true;
  ex.fetch_asked.insert(session);
  command("Network.getResponseBody", {{"requestId", ex.id}}, session, Waiting{ReplyKind::kFetch, ex.id, session, 0},
          out);
}

// The body is written as it stands: the bytes kept are in their place, and the rest is missing.
void ExchangeTracker::give_up(Exchange& ex, const std::string& why) {
  ex.settled = true;
  // Nothing reported, and nothing came over the network for it: an empty body.
  if (reported_total(ex.body) == 0 && ex.body.kept == 0 && ex.body.encoded == 0) return;
  ex.truncated = why;
}

bool ExchangeTracker::announced_whole(const Exchange& carrier, long long size) const {
  const auto document = exchanges_.find(carrier.stands_for);
  if (document == exchanges_.end() || document->second.hops.empty() || !document->second.hops.back().response) {
    return false;
  }
  // The bytes are stored as they came only without a content encoding; then the answer's
  // Content-Length is the body's length.
  std::optional<long long> length;
  for (const auto& [name, value] : header_list(json_member(*document->second.hops.back().response, "headers"))) {
    if (ascii_iequals(name, "Content-Encoding") && !ascii_iequals(value, "identity")) return false;
    if (ascii_iequals(name, "Content-Length")) {
      try {
        std::size_t used = 0;
        length = std::stoll(value, &used);
        if (used != value.size()) return false;
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  return length && *length == size;
}

long long ExchangeTracker::reported_total(const Body& body) {
  long long total = 0;
  for (const auto& [session, bytes] : body.reported) total = std::max(total, bytes);
  return total;
}

void ExchangeTracker::on_fetch_reply(const Waiting& waiting, const CdpJson* result, long long budget,
                                     TrackerActions& out) {
  auto it = exchanges_.find(waiting.exchange);
  if (it == exchanges_.end()) return;
  Exchange& ex = it->second;
  ex.fetching = false;
  const long long total = reported_total(ex.body);
  if (result == nullptr) {
    // Not kept by the session asked: ask the next session that reported the request.
    for (const std::string& session : ex.sessions) {
      if (ex.fetch_asked.count(session) != 0) continue;
      fetch_whole(ex, session, out);
      return;
    }
    give_up(ex, budget <= 0 && total > 0 ? "length" : "unspecified");
    release(ex.id, false, out);
    return;
  }
  const std::string text = json_text(*result, "body");
  std::string bytes = result->value("base64Encoded", false) ? base64_decode(text) : text;
  const bool mismatch =
      total > 0 ? static_cast<long long>(bytes.size()) != total : bytes.empty() && ex.body.encoded > 0;
  if (mismatch) {
    // Not the bytes that were received: text the browser decoded and gives in another encoding,
    // or nothing from a session the body only passed through (a service worker that handed the
    // answer on unread). What the stream kept in place stays; the rest is missing.
    give_up(ex, "unspecified");
    release(ex.id, false, out);
    return;
  }
  // The whole body replaces whatever part of it the stream carried.
  if (ex.body.id != 0) out.bodies.push_back({BodyStep::Kind::kRestart, ex.body.id, {}});
  ex.body.kept = 0;
  const auto size = static_cast<long long>(bytes.size());
  keep(ex, std::move(bytes), out);
  ex.settled = true;
  ex.truncated = ex.cut_off && !announced_whole(ex, size) ? "unspecified" : "";
  release(ex.id, false, out);
}

TrackerActions ExchangeTracker::on_reply(long long token, const CdpJson* result, long long streamed, long long budget) {
  TrackerActions out;
  const auto found = waiting_.find(token);
  if (found == waiting_.end()) return out;
  const Waiting waiting = found->second;
  waiting_.erase(found);
  if (closed_) return out;
  switch (waiting.kind) {
    case ReplyKind::kStream:
      on_stream_reply(waiting, result, streamed, budget, out);
      break;
    case ReplyKind::kFetch:
      on_fetch_reply(waiting, result, budget, out);
      break;
    case ReplyKind::kPostData: {
      auto it = exchanges_.find(waiting.exchange);
      if (it == exchanges_.end() || waiting.hop >= it->second.hops.size()) break;
      Hop& hop = it->second.hops[waiting.hop];
      hop.post_data_pending = false;
      if (result != nullptr) {
        const std::string text = json_text(*result, "postData");
        hop.post_data = result->value("base64Encoded", false) ? base64_decode(text) : text;
      }
      release(waiting.exchange, false, out);
      break;
    }
  }
  return out;
}

// ---- handing hops to the writer ----

// Hands the exchange's hops that are complete to the writer, in order. With `force` (the end),
// what is still missing is no longer waited for: a body still loading is written as it stands.
void ExchangeTracker::release(const std::string& id, bool force, TrackerActions& out) {
  auto it = exchanges_.find(id);
  if (it == exchanges_.end()) return;
  Exchange& ex = it->second;
  if (!ex.stands_for.empty()) {
    hand_over(id, force, out);
    return;
  }
  while (ex.written < ex.hops.size()) {
    const std::size_t i = ex.written;
    const Hop& hop = ex.hops[i];
    const bool last = i + 1 == ex.hops.size();
    if (!hop.response) break;
    const bool body_done = !last || ex.settled;
    const bool extra_done =
        !hop.has_extra_info || (ex.request_extra_info.size() > i && ex.response_extra_info.size() > i);
    if (!force && (!body_done || hop.post_data_pending || !extra_done)) break;
    if (last && !body_done) {
      // Cut by the end of the capture: what was kept in place stays, but nothing of a stream's
      // reply still on its way (its bytes are not checked yet).
      if (ex.stream == Stream::kAsked) {
        drop_body(ex, out);
        if (ex.before_late) {
          ex.body.id = ex.before_late->first;
          ex.body.kept = ex.before_late->second;
          ex.body.intact = false;
          ex.before_late.reset();
        }
      }
      ex.truncated = ex.body_elsewhere || !ex.body.intact ? "unspecified" : "time";
      ex.settled = true;
    }
    out.hops.push_back(make_hop(ex, i, last));
    ++ex.written;
  }
  if (ex.written == ex.hops.size() && (ex.failed || ex.finished || force)) {
    if (ex.written == 0 || ex.failed) drop_body(ex, out);
    exchanges_.erase(it);
  }
}

// A viewer's request, once its body is complete (or at the end, as it stands), gives the body to
// the document it carries and goes.
void ExchangeTracker::hand_over(const std::string& id, bool force, TrackerActions& out) {
  Exchange& carrier = exchanges_.at(id);
  if (!carrier.settled && !force) return;
  auto document = exchanges_.find(carrier.stands_for);
  if (document != exchanges_.end()) {
    Exchange& target = document->second;
    drop_body(target, out);
    if (!carrier.settled && carrier.stream == Stream::kAsked) drop_body(carrier, out);
    target.body = carrier.body;
    target.truncated = carrier.settled ? carrier.truncated : (carrier.body.intact ? "time" : "unspecified");
    target.body_elsewhere = false;
    target.settled = true;
  } else {
    drop_body(carrier, out);
  }
  const std::string document_id = carrier.stands_for;
  exchanges_.erase(id);
  ignored_.insert(id);
  release(document_id, force, out);
}

ReadyHop ExchangeTracker::make_hop(Exchange& ex, std::size_t i, bool last) {
  const Hop& hop = ex.hops[i];
  const CdpJson& response = *hop.response;
  ReadyHop ready;
  ready.url = json_text(hop.request, "url");
  ready.method = json_text(hop.request, "method");
  ready.date = rfc3339_utc(hop.wall_time);
  const CdpJson* sent = i < ex.request_extra_info.size() ? &ex.request_extra_info[i] : nullptr;
  ready.request_headers = request_header_list(
      sent != nullptr && sent->contains("headers") ? (*sent)["headers"] : json_member(hop.request, "headers"),
      ready.url);
  ready.request_body = hop.post_data.value_or("");
  ready.status = response.value("status", 0);
  ready.reason = json_text(response, "statusText");
  ready.response_headers = response_header_list(json_member(response, "headers"));
  // The raw headers as received (with Set-Cookie and the server's order) when the browser
  // reported them for this answer.
  if (i < ex.response_extra_info.size()) {
    const CdpJson& raw = ex.response_extra_info[i];
    if (raw.value("statusCode", ready.status) == ready.status) {
      const std::string text = json_text(raw, "headersText");
      if (!text.empty()) {
        HttpResponseHead parsed = parse_http_response_head(text);
        ready.response_headers = std::move(parsed.headers);
        ready.reason = std::move(parsed.reason);
      } else if (raw.contains("headers")) {
        ready.response_headers = response_header_list(raw["headers"]);
      }
    }
  }
  if (last) {
    ready.body = ex.body.id;
    ready.truncated = ex.truncated;
  }
  if (ex.main_document && ex.id == main_id_) {
    main_hops_.push_back(
        {ready.url, ready.status, ready.response_headers, response.value("securityDetails", CdpJson())});
  }
  return ready;
}

// ---- the end ----

TrackerActions ExchangeTracker::finish() {
  TrackerActions out;
  if (closed_) return out;
  // What is left goes now, in the order the requests were first seen; viewers' requests first, so
  // that their documents go with what has come of their bodies.
  std::vector<std::tuple<bool, long long, std::string>> left;
  for (const auto& [id, ex] : exchanges_) left.emplace_back(ex.stands_for.empty(), ex.order, id);
  std::sort(left.begin(), left.end());
  for (const auto& [plain, order, id] : left) release(id, true, out);
  closed_ = true;
  return out;
}

bool ExchangeTracker::settled() const {
  for (const auto& [id, ex] : exchanges_) {
    if (ex.fetching || ex.stream == Stream::kAsked) return false;
    // A document shown in a viewer waits for the viewer to read its body.
    if (ex.body_elsewhere && !ex.failed) return false;
    for (std::size_t i = ex.written; i < ex.hops.size(); ++i) {
      if (ex.hops[i].post_data_pending) return false;
    }
  }
  return true;
}

bool ExchangeTracker::all_written() const {
  for (const auto& [id, ex] : exchanges_) {
    if (ex.finished && ex.written < ex.hops.size()) return false;
  }
  return true;
}

}  // namespace skimrook
