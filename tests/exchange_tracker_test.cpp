// The exchange tracker driven by event sequences the real browsers produce (recorded from the
// headless shell and the full browser, trimmed to the events of the exchanges that matter, with
// short bodies), with no browser: what each sequence leaves in the archive, byte for byte.

#include "exchange_tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base64.h"

namespace skimrook {
namespace {

const std::string PAGE = "PAGE";      // the page's session
const std::string FRAME = "FRAME";    // a frame in a process of its own
const std::string WORKER = "WORKER";  // a service worker
const std::string VIEWER = "VIEWER";  // the frame the full browser's PDF viewer reads from
const std::string MAIN_FRAME = "F0";  // the page's main frame
const std::string ORIGIN = "http://127.0.0.1:8000";

// ---- events as the browser sends them ----

struct Event {
  std::string session;
  std::string method;
  CdpJson params;
};
// The reply to the last command with this method for this request: its result, or an error.
struct Reply {
  std::string method;
  std::string request;
  std::optional<CdpJson> result;
};
// What settled() says at this point.
struct Settled {
  bool expected;
};
using Step = std::variant<Event, Reply, Settled>;

// What a request is besides its URL.
struct RequestOptions {
  std::string type = "Fetch";
  std::string frame = MAIN_FRAME;
  std::string loader = "L1";
  std::string document;             // documentURL; the page's when empty
  std::optional<CdpJson> redirect;  // the answer that sent the browser here
  std::string method = "GET";

  RequestOptions& of_type(std::string value) {
    type = std::move(value);
    return *this;
  }
  RequestOptions& in_frame(std::string value) {
    frame = std::move(value);
    return *this;
  }
  RequestOptions& by_loader(std::string value) {
    loader = std::move(value);
    return *this;
  }
  RequestOptions& from_document(std::string value) {
    document = std::move(value);
    return *this;
  }
  RequestOptions& redirected_by(CdpJson value) {
    redirect = std::move(value);
    return *this;
  }
};

// A document's request, by its loader (a navigation's request id is its loader's id).
RequestOptions document(const std::string& loader) { return RequestOptions().of_type("Document").by_loader(loader); }

Step request(const std::string& session, const std::string& id, const std::string& url, RequestOptions o = {}) {
  CdpJson p = {{"requestId", id},
               {"loaderId", o.loader},
               {"frameId", o.frame},
               {"type", o.type},
               {"documentURL", o.document.empty() ? ORIGIN + "/page" : o.document},
               {"wallTime", 1797593552.335},
               {"request", {{"url", url}, {"method", o.method}, {"headers", {{"User-Agent", "Test"}}}}}};
  if (o.redirect) {
    p["redirectResponse"] = *o.redirect;
    p["redirectHasExtraInfo"] = false;
  }
  return Event{session, "Network.requestWillBeSent", std::move(p)};
}

CdpJson answer(const std::string& url, int status, const std::string& mime, CdpJson headers = nullptr) {
  if (headers.is_null()) headers = {{"Content-Type", mime}};
  return {{"url", url},       {"status", status},   {"statusText", status == 200 ? "OK" : ""},
          {"mimeType", mime}, {"headers", headers}, {"remoteIPAddress", "127.0.0.1"}};
}

Step response(const std::string& session, const std::string& id, CdpJson answered, std::string type = "Fetch") {
  return Event{session,
               "Network.responseReceived",
               {{"requestId", id}, {"type", type}, {"response", std::move(answered)}, {"hasExtraInfo", false}}};
}

// Bytes the browser received, with them (a stream is open) or only counted.
Step data(const std::string& session, const std::string& id, const std::string& bytes, bool with_bytes,
          long long encoded = -1) {
  CdpJson p = {{"requestId", id},
               {"dataLength", bytes.size()},
               {"encodedDataLength", encoded < 0 ? static_cast<long long>(bytes.size()) : encoded}};
  if (with_bytes) p["data"] = base64_encode(bytes);
  return Event{session, "Network.dataReceived", std::move(p)};
}

Step finished(const std::string& session, const std::string& id) {
  return Event{session, "Network.loadingFinished", {{"requestId", id}, {"encodedDataLength", 100}}};
}

Step failed(const std::string& session, const std::string& id, const std::string& error) {
  return Event{session, "Network.loadingFailed", {{"requestId", id}, {"errorText", error}, {"canceled", false}}};
}

Step attached(const std::string& parent, const std::string& session) {
  return Event{parent, "Target.attachedToTarget", {{"sessionId", session}, {"waitingForDebugger", true}}};
}

Step stream_reply(const std::string& id, const std::string& buffered) {
  return Reply{"Network.streamResourceContent", id, CdpJson{{"bufferedData", base64_encode(buffered)}}};
}
Step stream_refused(const std::string& id) { return Reply{"Network.streamResourceContent", id, std::nullopt}; }
Step body_reply(const std::string& id, const std::string& body, bool base64 = true) {
  return Reply{"Network.getResponseBody", id,
               CdpJson{{"body", base64 ? base64_encode(body) : body}, {"base64Encoded", base64}}};
}
Step body_refused(const std::string& id) { return Reply{"Network.getResponseBody", id, std::nullopt}; }

// ---- what the archive gets ----

struct Written {
  std::string url;
  int status = 0;
  std::string body;
  std::string truncated;

  bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Written& w) {
  return out << "{" << w.url << " " << w.status << " [" << w.body.size() << "] \"" << w.body.substr(0, 40) << "\" "
             << (w.truncated.empty() ? "whole" : w.truncated) << "}";
}

// Carries out what the tracker says as the recorder does, with bodies in memory: a stream's
// bufferedData goes straight to the body the tracker names (or comes in the reply), bodies are
// cut at `bound`, and the page's budget is `budget`.
class Driver {
 public:
  Driver(TrackerLimits limits, bool through_sink, long long bound, long long budget)
      : tracker_(PAGE, MAIN_FRAME, limits), through_sink_(through_sink), bound_(bound), budget_(budget) {}

  void run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      if (const auto* e = std::get_if<Event>(&steps[i])) {
        ASSERT_TRUE(listened_.count(e->session) != 0) << "an event of a session not listened to: " << e->session;
        carry_out(tracker_.on_event(e->method, e->session, e->params, budget_));
      } else if (const auto* r = std::get_if<Reply>(&steps[i])) {
        reply(*r);
      } else {
        EXPECT_EQ(tracker_.settled(), std::get<Settled>(steps[i]).expected);
      }
    }
  }

  std::vector<Written> finish() {
    carry_out(tracker_.finish());
    return written_;
  }

  // The commands sent so far, as "method session requestId".
  [[nodiscard]] const std::vector<std::string>& sent() const { return sent_; }

 private:
  void reply(const Reply& r) {
    long long token = 0;
    for (auto it = commands_.rbegin(); it != commands_.rend(); ++it) {
      if (it->method == r.method && it->params.value("requestId", "") == r.request && replied_.count(it->token) == 0) {
        token = it->token;
        break;
      }
    }
    ASSERT_NE(token, 0) << "no " << r.method << " was sent for " << r.request;
    replied_.insert(token);
    if (!r.result) {
      carry_out(tracker_.on_reply(token, nullptr, 0, budget_));
      return;
    }
    CdpJson result = *r.result;
    long long streamed = -1;
    if (through_sink_ && r.method == "Network.streamResourceContent") {
      const std::string bytes = base64_decode(result.value("bufferedData", ""));
      keep(tracker_.stream_target(token), bytes);
      result["bufferedData"] = "";
      streamed = static_cast<long long>(bytes.size());
    }
    carry_out(tracker_.on_reply(token, &result, streamed, budget_));
  }

  void carry_out(TrackerActions actions) {
    for (const auto& session : actions.listen) listened_.insert(session);
    for (auto& step : actions.bodies) {
      switch (step.kind) {
        case BodyStep::Kind::kKeep:
          keep(step.body, step.bytes);
          break;
        case BodyStep::Kind::kRestart:
          if (gone_.count(step.body) == 0) bodies_[step.body] = Body{};
          break;
        case BodyStep::Kind::kDrop:
          bodies_.erase(step.body);
          gone_.insert(step.body);
          break;
      }
    }
    for (auto& hop : actions.hops) {
      Written w{hop.url, hop.status, "", hop.truncated};
      if (hop.body != 0) {
        EXPECT_EQ(gone_.count(hop.body), 0U) << "a body written twice, or after it was dropped";
        const Body body = bodies_[hop.body];
        bodies_.erase(hop.body);
        gone_.insert(hop.body);
        w.body = body.bytes;
        if (w.truncated.empty() && body.cut) w.truncated = "length";
      }
      written_.push_back(std::move(w));
    }
    for (auto& command : actions.commands) {
      sent_.push_back(command.method + " " + command.session + " " + command.params.value("requestId", ""));
      if (command.token != 0) commands_.push_back(std::move(command));
    }
  }

  void keep(long long body, const std::string& bytes) {
    if (body == 0 || gone_.count(body) != 0) return;
    Body& b = bodies_[body];
    const auto room = static_cast<std::size_t>(std::max(0LL, bound_ - static_cast<long long>(b.bytes.size())));
    if (bytes.size() > room) b.cut = true;
    b.bytes += bytes.substr(0, room);
  }

  struct Body {
    std::string bytes;
    bool cut = false;
  };
  ExchangeTracker tracker_;
  const bool through_sink_;
  const long long bound_;
  const long long budget_;
  std::set<std::string> listened_ = {PAGE};
  std::vector<TrackerCommand> commands_;
  std::set<long long> replied_;
  std::map<long long, Body> bodies_;
  std::set<long long> gone_;
  std::vector<Written> written_;
  std::vector<std::string> sent_;
};

// A body of `n` bytes whose every byte shows its place.
std::string pattern(std::size_t n, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<Written> expected;
  long long bound = 1LL << 40;   // a body beyond this is cut
  long long budget = 1LL << 40;  // what is left of the page's budget
  long long whole_limit = 1LL << 20;
};

std::vector<Case> cases() {
  const std::string json = ORIGIN + "/data.json";
  const std::string page = ORIGIN + "/page";
  std::vector<Case> out;

  // Headless shell and full browser alike: a script's fetch streams from its first byte (the
  // reply holds nothing), and every byte comes with its event.
  out.push_back({"a script's fetch streams from its first byte",
                 {request(PAGE, "1.5", json), response(PAGE, "1.5", answer(json, 200, "application/json")),
                  stream_reply("1.5", ""), data(PAGE, "1.5", "{\"message\": ", true), data(PAGE, "1.5", "1}", true),
                  finished(PAGE, "1.5")},
                 {{json, 200, "{\"message\": 1}", ""}}});

  // A navigation (the headless shell's /short): its bytes came before the stream began, counted
  // only, and the reply's bufferedData holds exactly them.
  out.push_back(
      {"a document's bytes before the stream are the reply's buffered data",
       {request(PAGE, "L1", page, document("L1")), response(PAGE, "L1", answer(page, 200, "text/html"), "Document"),
        data(PAGE, "L1", pattern(222), false), stream_reply("L1", pattern(222)), finished(PAGE, "L1")},
       {{page, 200, pattern(222), ""}}});

  // The big body of the full browser (a fetch read as it comes): a megabyte counted before the
  // reply, which holds it, then the rest with the events, in order. Scaled down.
  out.push_back({"bytes before and after the stream's reply stay in order",
                 {request(PAGE, "2.2", json), response(PAGE, "2.2", answer(json, 200, "application/octet-stream")),
                  data(PAGE, "2.2", pattern(10), false), data(PAGE, "2.2", pattern(10, 10), false),
                  stream_reply("2.2", pattern(20)), data(PAGE, "2.2", pattern(7, 20), true),
                  data(PAGE, "2.2", pattern(7, 27), true), finished(PAGE, "2.2")},
                 {{json, 200, pattern(34), ""}}});

  // The failure seen on a loaded machine with the full browser: the stream began after the
  // browser had dropped the body's beginning (more than it keeps of one body had come), so the
  // reply held less than was counted before it. The old tracker wrote the later bytes as the
  // body's beginning, cut at the bound, never checked. The body is too big to ask for whole:
  // nothing of it is written, and it says so.
  out.push_back({"a stream that began after the browser dropped the body's beginning writes no wrong byte",
                 {request(PAGE, "2.2", json), response(PAGE, "2.2", answer(json, 200, "application/octet-stream")),
                  data(PAGE, "2.2", pattern(30), false), stream_reply("2.2", ""),
                  data(PAGE, "2.2", pattern(10, 30), true), data(PAGE, "2.2", pattern(10, 40), true),
                  data(PAGE, "2.2", pattern(10, 50), true), finished(PAGE, "2.2"), stream_reply("2.2", "")},
                 {{json, 200, "", "unspecified"}},
                 20,
                 1LL << 40,
                 16});

  // The same when the body is small enough: it is asked for whole.
  out.push_back({"a stream that missed bytes of a small body takes it whole",
                 {request(PAGE, "2.2", json), response(PAGE, "2.2", answer(json, 200, "application/octet-stream")),
                  data(PAGE, "2.2", pattern(30), false), stream_reply("2.2", ""),
                  data(PAGE, "2.2", pattern(10, 30), true), finished(PAGE, "2.2"), body_reply("2.2", pattern(40))},
                 {{json, 200, pattern(40), ""}}});

  // Data that comes with its bytes before the stream's reply goes after the reply's bytes.
  out.push_back({"data events before the stream's reply go after its buffered data",
                 {request(PAGE, "3.1", json), response(PAGE, "3.1", answer(json, 200, "text/plain")),
                  data(PAGE, "3.1", pattern(5), false), data(PAGE, "3.1", pattern(4, 5), true),
                  stream_reply("3.1", pattern(5)), data(PAGE, "3.1", pattern(3, 9), true), finished(PAGE, "3.1")},
                 {{json, 200, pattern(12), ""}}});

  // A count after streaming began that came without its bytes is a gap: what came before it is
  // kept, and the body says it is cut.
  out.push_back({"a gap after streaming began keeps the bytes before it",
                 {request(PAGE, "3.2", json), response(PAGE, "3.2", answer(json, 200, "text/plain")),
                  stream_reply("3.2", ""), data(PAGE, "3.2", pattern(6), true), data(PAGE, "3.2", pattern(6, 6), false),
                  data(PAGE, "3.2", pattern(6, 12), true), finished(PAGE, "3.2"), stream_refused("3.2")},
                 {{json, 200, pattern(6), "unspecified"}},
                 1LL << 40,
                 1LL << 40,
                 8});

  // A stream asked where the request was first seen is refused there; another session has already
  // counted the body's bytes: the stream is asked there, and its reply holds them.
  out.push_back(
      {"a stream refused where the request was seen is asked where its bytes are",
       {attached(PAGE, FRAME), request(PAGE, "3.3", json), response(PAGE, "3.3", answer(json, 200, "text/plain")),
        data(FRAME, "3.3", pattern(10), false), stream_refused("3.3"), data(FRAME, "3.3", pattern(5, 10), false),
        stream_reply("3.3", pattern(15)), data(FRAME, "3.3", pattern(5, 15), true), finished(FRAME, "3.3")},
       {{json, 200, pattern(20), ""}},
       1LL << 40,
       1LL << 40,
       8});

  // A body too big to be asked for whole whose stream missed bytes is streamed again once
  // complete: the session still holds it as bytes, and the reply holds every byte it counted.
  out.push_back(
      {"a complete body too big to take whole is streamed again",
       {request(PAGE, "3.4", json), response(PAGE, "3.4", answer(json, 200, "text/plain")),
        data(PAGE, "3.4", pattern(10), false), stream_reply("3.4", ""), data(PAGE, "3.4", pattern(10, 10), true),
        finished(PAGE, "3.4"), Settled{false}, stream_reply("3.4", pattern(20)), Settled{true}},
       {{json, 200, pattern(20), ""}},
       1LL << 40,
       1LL << 40,
       8});

  // The full browser's viewer's request (and a document whose stream the browser refuses once it
  // has finished loading): loadingFinished before the stream's reply, which still holds the body.
  out.push_back({"loadingFinished before the stream's reply",
                 {request(PAGE, "4.1", json), response(PAGE, "4.1", answer(json, 200, "application/pdf")),
                  data(PAGE, "4.1", pattern(16), false), finished(PAGE, "4.1"), Settled{false},
                  stream_reply("4.1", pattern(16)), Settled{true}},
                 {{json, 200, pattern(16), ""}}});

  // A body that finished before the stream's command came (the shell's made-up and small
  // answers): refused, asked for whole.
  out.push_back({"a stream refused for a finished body takes it whole",
                 {request(PAGE, "4.2", json), response(PAGE, "4.2", answer(json, 200, "text/plain")),
                  data(PAGE, "4.2", "made by worker", false), finished(PAGE, "4.2"), stream_refused("4.2"),
                  body_reply("4.2", "made by worker", false)},
                 {{json, 200, "made by worker", ""}}});

  // An image is kept by the browser's memory cache, not by the session: the reply holds none of
  // the bytes counted before it (the full browser's frame.gif), so the image is asked for whole.
  out.push_back({"an image whose counted bytes the reply does not hold is taken whole",
                 {request(PAGE, "5.1", ORIGIN + "/dot.gif", RequestOptions().of_type("Image")),
                  response(PAGE, "5.1", answer(ORIGIN + "/dot.gif", 200, "image/gif"), "Image"),
                  data(PAGE, "5.1", "GIF89a-43-bytes", false), finished(PAGE, "5.1"), stream_reply("5.1", ""),
                  body_reply("5.1", "GIF89a-43-bytes")},
                 {{ORIGIN + "/dot.gif", 200, "GIF89a-43-bytes", ""}}});

  // A redirect (the shell's /start): the stream asked at the first request opens once the
  // document is there, for the answer at the end; the redirect itself has no body.
  CdpJson found = answer(ORIGIN + "/start", 302, "text/html", {{"Location", "/page"}});
  out.push_back({"a redirect, then the document",
                 {request(PAGE, "L1", ORIGIN + "/start", document("L1")),
                  request(PAGE, "L1", page, document("L1").redirected_by(found)),
                  response(PAGE, "L1", answer(page, 200, "text/html"), "Document"), stream_reply("L1", ""),
                  data(PAGE, "L1", "<h1>Recorded page</h1>", true), finished(PAGE, "L1")},
                 {{ORIGIN + "/start", 302, "", ""}, {page, 200, "<h1>Recorded page</h1>", ""}}});

  // Answers from the browser's caches went over no network for this page (the second fetch of
  // /cached.txt: fromDiskCache; and the memory cache's own event).
  CdpJson from_disk = answer(json, 200, "text/plain");
  from_disk["fromDiskCache"] = true;
  out.push_back({"cache hits leave no record",
                 {request(PAGE, "6.1", json), response(PAGE, "6.1", from_disk), data(PAGE, "6.1", "cached", false),
                  finished(PAGE, "6.1"), request(PAGE, "6.2", json),
                  Event{PAGE, "Network.requestServedFromCache", {{"requestId", "6.2"}}},
                  response(PAGE, "6.2", answer(json, 200, "text/plain")), finished(PAGE, "6.2"), Settled{true}},
                 {}});

  // A service worker: the page's fetch is answered by the worker with an answer it made (headers,
  // no address), and another passed on from the worker's own fetch, which reads nothing of it:
  // the worker's session counts bytes that came over the network but gives none.
  CdpJson made = answer(ORIGIN + "/made.txt", 200, "text/plain");
  made.erase("remoteIPAddress");
  out.push_back(
      {"service worker answers",
       {attached(PAGE, WORKER), request(PAGE, "7.1", ORIGIN + "/made.txt"), response(PAGE, "7.1", made),
        data(PAGE, "7.1", "made by worker", false), finished(PAGE, "7.1"), stream_refused("7.1"),
        body_reply("7.1", "made by worker", false), request(PAGE, "7.2", ORIGIN + "/passed.txt"),
        request(WORKER, "7.3", ORIGIN + "/passed.txt", RequestOptions().in_frame("").by_loader("")),
        response(WORKER, "7.3", answer(ORIGIN + "/passed.txt", 200, "text/plain")), data(WORKER, "7.3", "", false, 10),
        finished(WORKER, "7.3"), stream_refused("7.3"), body_reply("7.3", "", false),
        response(PAGE, "7.2", answer(ORIGIN + "/passed.txt", 200, "text/plain")), stream_reply("7.2", ""),
        data(PAGE, "7.2", "passed", true, 0), finished(PAGE, "7.2")},
       {{ORIGIN + "/made.txt", 200, "made by worker", ""},
        {ORIGIN + "/passed.txt", 200, "", "unspecified"},
        {ORIGIN + "/passed.txt", 200, "passed", ""}}});

  // A fetch the page aborted while its body came, and one still coming when the capture ends.
  out.push_back({"an aborted request leaves no record, one cut by the end keeps what came",
                 {request(PAGE, "8.1", ORIGIN + "/aborted.bin"),
                  response(PAGE, "8.1", answer(ORIGIN + "/aborted.bin", 200, "application/octet-stream")),
                  stream_reply("8.1", ""), data(PAGE, "8.1", pattern(7), true), failed(PAGE, "8.1", "net::ERR_ABORTED"),
                  request(PAGE, "8.2", ORIGIN + "/slow.bin"),
                  response(PAGE, "8.2", answer(ORIGIN + "/slow.bin", 200, "application/octet-stream")),
                  stream_reply("8.2", ""), data(PAGE, "8.2", pattern(9), true), Settled{true}},
                 {{ORIGIN + "/slow.bin", 200, pattern(9), "time"}}});

  // The full browser's frame from another site: its navigation is reported by the page, which
  // does not hold it, and its bytes by the frame's own session, which streams it.
  const std::string frame = "http://127.0.0.2:8000/frame";
  out.push_back({"a frame's document reported by two sessions",
                 {attached(PAGE, FRAME), request(PAGE, "L9", frame, document("L9").in_frame("F9")),
                  response(PAGE, "L9", answer(frame, 200, "text/html"), "Document"), stream_refused("L9"),
                  data(FRAME, "L9", pattern(157), false), stream_reply("L9", pattern(157)), finished(FRAME, "L9")},
                 {{frame, 200, pattern(157), ""}}});

  // A frame's document that no session streamed, its bytes counted nowhere: it is asked for whole
  // of each session that reported it in turn, until one has it.
  out.push_back({"a frame's document asked whole of each session in turn",
                 {attached(PAGE, FRAME), request(PAGE, "L9", frame, document("L9").in_frame("F9")),
                  response(PAGE, "L9", answer(frame, 200, "text/html"), "Document"), stream_refused("L9"),
                  finished(FRAME, "L9"), body_refused("L9"), body_reply("L9", pattern(157), false)},
                 {{frame, 200, pattern(157), ""}}});

  // Two sessions reporting different bytes for one request: the stream of one cannot be
  // trusted to be the body; a small body is asked for whole.
  out.push_back(
      {"two sessions that disagree about a body",
       {attached(PAGE, FRAME), request(PAGE, "9.1", json), response(PAGE, "9.1", answer(json, 200, "text/plain")),
        stream_reply("9.1", ""), data(PAGE, "9.1", pattern(5), true), data(FRAME, "9.1", pattern(9), false),
        finished(PAGE, "9.1"), body_reply("9.1", pattern(9))},
       {{json, 200, pattern(9), ""}}});

  // The full browser's PDF viewer: the document's answer is given a stand-in page, and the
  // viewer reads the document's bytes under a URL of its own, from a frame of its own.
  const std::string pdf = ORIGIN + "/doc.pdf";
  CdpJson stand_in = answer(pdf, 200, "text/html", CdpJson::object());
  stand_in["remoteIPAddress"] = "";
  out.push_back(
      {"the viewer's stream carries the document's bytes",
       {request(PAGE, "LP", pdf, document("LP").from_document(pdf)),
        response(PAGE, "LP", answer(pdf, 200, "application/pdf"), "Document"), data(PAGE, "LP", pattern(601), false),
        stream_reply("LP", pattern(601)), finished(PAGE, "LP"), Settled{false}, attached(PAGE, VIEWER),
        request(PAGE, "LV", pdf, document("LV").in_frame("FV").from_document(pdf)),
        response(PAGE, "LV", stand_in, "Document"), data(VIEWER, "LV", pattern(16832), false), finished(VIEWER, "LV"),
        Settled{false},
        request(VIEWER, "532.2", "chrome-extension://viewer/446d0bf9",
                RequestOptions().of_type("Other").from_document(pdf)),
        response(VIEWER, "532.2", answer("chrome-extension://viewer/446d0bf9", 200, "application/pdf"), "Other"),
        data(VIEWER, "532.2", "%PDF-1.4 fixture", false), stream_reply("532.2", "%PDF-1.4 fixture"),
        data(VIEWER, "532.2", "", false), finished(VIEWER, "532.2"), Settled{true}},
       {{pdf, 200, "%PDF-1.4 fixture", ""}}});

  // Under load, the full browser's viewer stops its request once it has read the document (the
  // request fails, canceled), sometimes before the stream's reply: the document is what came, whole
  // when it is as long as its answer announced.
  const auto viewer_stops = [&](const std::string& length, const std::string& bytes) {
    return std::vector<Step>{
        request(PAGE, "LP", pdf, document("LP").from_document(pdf)),
        response(PAGE, "LP",
                 answer(pdf, 200, "application/pdf", {{"Content-Type", "application/pdf"}, {"Content-Length", length}}),
                 "Document"),
        data(PAGE, "LP", pattern(601), false),
        finished(PAGE, "LP"),
        stream_refused("LP"),
        attached(PAGE, VIEWER),
        request(VIEWER, "28466.2", "chrome-extension://viewer/bcf36214",
                RequestOptions().of_type("Other").from_document(pdf)),
        response(VIEWER, "28466.2", answer("chrome-extension://viewer/bcf36214", 200, "application/pdf"), "Other"),
        data(VIEWER, "28466.2", bytes, false),
        failed(VIEWER, "28466.2", "net::ERR_ABORTED"),
        Settled{false},
        stream_reply("28466.2", bytes),
        Settled{true}};
  };
  out.push_back({"the viewer stops its request once it has read the document",
                 viewer_stops("16", "%PDF-1.4 fixture"),
                 {{pdf, 200, "%PDF-1.4 fixture", ""}}});
  out.push_back({"the viewer stops its request before the end of the document",
                 viewer_stops("32", "%PDF-1.4 fixture"),
                 {{pdf, 200, "%PDF-1.4 fixture", "unspecified"}}});

  // Nothing left of the page's budget: no body is streamed, and each says it was cut.
  out.push_back({"no budget left",
                 {request(PAGE, "10.1", json), response(PAGE, "10.1", answer(json, 200, "text/plain")),
                  data(PAGE, "10.1", pattern(5), false), finished(PAGE, "10.1")},
                 {{json, 200, "", "length"}},
                 1LL << 40,
                 0});

  // A body cut at its bound, streamed whole and in order.
  out.push_back(
      {"a body beyond its bound is cut at it",
       {request(PAGE, "11.1", json), response(PAGE, "11.1", answer(json, 200, "application/octet-stream")),
        data(PAGE, "11.1", pattern(8), false), stream_reply("11.1", pattern(8)),
        data(PAGE, "11.1", pattern(8, 8), true), data(PAGE, "11.1", pattern(8, 16), true), finished(PAGE, "11.1")},
       {{json, 200, pattern(20), "length"}},
       20});

  // Text the browser gives back decoded and written again in another encoding is not the body
  // that came: nothing is written of it.
  out.push_back({"a body given back in another encoding",
                 {request(PAGE, "12.1", page, document("12.1")),
                  response(PAGE, "12.1", answer(page, 200, "text/html"), "Document"),
                  data(PAGE, "12.1", std::string("caf\xe9", 4), false), finished(PAGE, "12.1"), stream_refused("12.1"),
                  body_reply("12.1", "caf\xc3\xa9", false)},
                 {{page, 200, "", "unspecified"}}});
  return out;
}

TEST(ExchangeTracker, WritesEachBodyByteForByteOrSaysItIsCut) {
  for (const Case& c : cases()) {
    for (const bool through_sink : {true, false}) {
      SCOPED_TRACE(c.name +
                   (through_sink ? " (bufferedData to the body as it is read)" : " (bufferedData in the reply)"));
      TrackerLimits limits;
      limits.whole_limit = c.whole_limit;
      Driver driver(limits, through_sink, c.bound, c.budget);
      driver.run(c.steps);
      EXPECT_EQ(driver.finish(), c.expected);
    }
  }
}

// The sessions the page starts are watched before they run, and keep what a late stream needs.
TEST(ExchangeTracker, AttachedSessionsAreWatchedBeforeTheyRun) {
  TrackerLimits limits;
  limits.browser_keeps = 160LL << 20;
  ExchangeTracker tracker(PAGE, MAIN_FRAME, limits);
  const auto setup = tracker.page_setup();
  ASSERT_EQ(setup.size(), 2U);
  EXPECT_EQ(setup[0].method, "Network.enable");
  EXPECT_EQ(setup[0].params["maxResourceBufferSize"], 160 << 20);
  EXPECT_EQ(setup[0].params["maxTotalBufferSize"], 320 << 20);
  EXPECT_EQ(setup[1].method, "Target.setAutoAttach");
  const TrackerActions actions = tracker.on_event("Target.attachedToTarget", PAGE, {{"sessionId", FRAME}}, 1LL << 40);
  EXPECT_EQ(actions.listen, std::vector<std::string>{FRAME});
  std::vector<std::string> methods;
  for (const auto& command : actions.commands) {
    EXPECT_EQ(command.session, FRAME);
    EXPECT_EQ(command.token, 0);
    methods.push_back(command.method);
  }
  EXPECT_EQ(methods,
            (std::vector<std::string>{"Network.enable", "Target.setAutoAttach", "Runtime.runIfWaitingForDebugger"}));
}

// One stream per request at a time: a second session that reports bytes while a stream is on its
// way, or open, is not asked to stream too.
TEST(ExchangeTracker, ABodyIsStreamedFromOneSessionAtATime) {
  Driver driver(TrackerLimits{}, true, 1LL << 40, 1LL << 40);
  driver.run({attached(PAGE, FRAME), request(PAGE, "1.1", ORIGIN + "/a"), data(FRAME, "1.1", "abc", false),
              stream_reply("1.1", ""), data(FRAME, "1.1", "def", false)});
  std::vector<std::string> streams;
  for (const auto& sent : driver.sent()) {
    if (sent.starts_with("Network.streamResourceContent")) streams.push_back(sent);
  }
  EXPECT_EQ(streams, std::vector<std::string>{"Network.streamResourceContent PAGE 1.1"});
}

}  // namespace
}  // namespace skimrook
