#include "network_recorder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ascii.h"
#include "base64.h"
#include "body_store.h"
#include "exchange_tracker.h"
#include "url.h"

namespace skimrook {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the bodies have come, how long finish() still waits for the raw headers of an exchange
// the browser said it would report (they travel apart from the exchange's other events).
constexpr milliseconds kExtraInfoGrace{1000};

// What a session keeps of one body unless told otherwise (the browser's own default): a session
// is never asked to keep less.
constexpr long long kBrowserKeepsDefault = 20'000'000;
// Nor more than this of one body, whatever the body's bound.
constexpr long long kBrowserKeepsMost = 1LL << 30;

constexpr std::array<const char*, 9> kSessionEvents = {
    "Network.requestWillBeSent", "Network.requestWillBeSentExtraInfo",
    "Network.responseReceived",  "Network.responseReceivedExtraInfo",
    "Network.dataReceived",      "Network.loadingFinished",
    "Network.loadingFailed",     "Network.requestServedFromCache",
    "Target.attachedToTarget",
};

std::string json_text(const CdpJson& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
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

TrackerLimits tracker_limits(const PageArchiveSettings& settings) {
  TrackerLimits limits;
  limits.browser_keeps = std::clamp(settings.max_response_bytes, kBrowserKeepsDefault, kBrowserKeepsMost);
  return limits;
}

}  // namespace

struct NetworkRecorder::Core : std::enable_shared_from_this<NetworkRecorder::Core> {
  Core(DevToolsClient& devtools, std::string page, std::string frame, PageArchive& page_archive)
      : client(devtools),
        page_session(page),
        archive(page_archive),
        tracker(std::move(page), std::move(frame), tracker_limits(page_archive.settings())),
        bodies(page_archive),
        writer(page_archive, bodies) {}

  DevToolsClient& client;
  const std::string page_session;
  PageArchive& archive;

  std::mutex mutex;
  std::condition_variable changed;  // the tracker took an event or a reply
  bool closed = false;              // events and replies are no longer taken
  std::vector<int> tokens;
  ExchangeTracker tracker;  // guarded by mutex
  BodyStore bodies;
  PageWarcWriter writer;

  // A stream's bufferedData as it is read: decoded straight into the body the tracker names.
  struct StreamIn {
    Base64Decoder decoder;
    long long bytes = 0;
  };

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

  void on_event(const std::string& method, const std::string& session, const CdpJson& params) {
    std::unique_lock lock(mutex);
    if (closed) return;
    carry_out(tracker.on_event(method, session, params, archive.budget_left()), lock);
  }

  void on_reply(long long token, const CdpJson* result, long long streamed) {
    std::unique_lock lock(mutex);
    if (closed) return;
    carry_out(tracker.on_reply(token, result, streamed, archive.budget_left()), lock);
  }

  // Does what the tracker said, in its order; the commands go once the lock is released (a reply
  // handler may run at once on this thread when the browser is gone).
  void carry_out(TrackerActions actions, std::unique_lock<std::mutex>& lock) {
    for (const std::string& session : actions.listen) listen(session);
    for (BodyStep& step : actions.bodies) {
      switch (step.kind) {
        case BodyStep::Kind::kKeep:
          bodies.keep(step.body, std::move(step.bytes));  // waits while the body store lags
          break;
        case BodyStep::Kind::kRestart:
          bodies.restart(step.body);
          break;
        case BodyStep::Kind::kDrop:
          bodies.drop(step.body);
          break;
      }
    }
    for (ReadyHop& hop : actions.hops) writer.write(std::move(hop));
    changed.notify_all();
    lock.unlock();
    for (TrackerCommand& command : actions.commands) send(std::move(command));
  }

  void send(TrackerCommand command) {
    std::weak_ptr<Core> weak = weak_from_this();
    const long long token = command.token;
    if (token == 0) {
      client.send(command.method, std::move(command.params), command.session,
                  [](const CdpJson*, const std::string&) {});
      return;
    }
    if (!command.streams_body) {
      client.send(command.method, std::move(command.params), command.session,
                  [weak, token](const CdpJson* result, const std::string&) {
                    if (auto core = weak.lock()) core->on_reply(token, result, -1);
                  });
      return;
    }
    auto in = std::make_shared<StreamIn>();
    auto sink = std::make_shared<FieldSink>(FieldSink{"bufferedData", [weak, token, in](std::string_view text) {
                                                        if (auto core = weak.lock())
                                                          core->on_stream_text(token, *in, text);
                                                      }});
    client.send(
        command.method, std::move(command.params), command.session,
        [weak, token, in](const CdpJson* result, const std::string&) {
          if (auto core = weak.lock()) core->on_reply(token, result, in->bytes);
        },
        std::move(sink));
  }

  // A piece of a stream's bufferedData, on the reader thread before the reply itself.
  void on_stream_text(long long token, StreamIn& in, std::string_view text) {
    std::string bytes = in.decoder.decode(text);
    in.bytes += static_cast<long long>(bytes.size());
    long long body = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      body = tracker.stream_target(token);
    }
    bodies.keep(body, std::move(bytes));
  }

  // Stops listening and returns the tokens to unsubscribe, which must happen without the lock.
  std::vector<int> close(std::unique_lock<std::mutex>& lock) {
    closed = true;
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
}

NetworkRecorder::~NetworkRecorder() {
  std::unique_lock lock(core_->mutex);
  const std::vector<int> tokens = core_->close(lock);
  for (int token : tokens) core_->client.unsubscribe(token);
  (void)core_->writer.finish();
}

void NetworkRecorder::start(milliseconds limit) {
  for (const TrackerCommand& command : core_->tracker.page_setup()) {
    core_->client.call(command.method, command.params, command.session, limit);
  }
}

void NetworkRecorder::finish(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(core_->mutex);
  if (core_->closed) return;
  ExchangeTracker& tracker = core_->tracker;
  core_->changed.wait_until(lock, deadline, [&] { return tracker.settled(); });
  core_->changed.wait_until(lock, std::min(deadline, Clock::now() + kExtraInfoGrace),
                            [&] { return tracker.settled() && tracker.all_written(); });
  // What is left is written now, as it stands.
  core_->carry_out(tracker.finish(), lock);
  lock.lock();
  const std::vector<int> tokens = core_->close(lock);
  for (int token : tokens) core_->client.unsubscribe(token);
  std::string failure = core_->writer.finish();
  if (failure.empty()) failure = core_->bodies.failure();
  if (!failure.empty()) throw std::runtime_error("The page's archive records could not be written: " + failure);
}

Json NetworkRecorder::main_document(milliseconds limit) {
  std::vector<MainHop> hops;
  {
    std::lock_guard lock(core_->mutex);
    hops = core_->tracker.main_hops();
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

}  // namespace skimrook
