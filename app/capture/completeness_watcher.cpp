#include "completeness_watcher.h"

#include <algorithm>
#include <array>
#include <utility>

namespace skimrook {

namespace {

// The resource types that make up what a page shows.
constexpr std::array<std::string_view, 5> kPartTypes = {"Document", "Stylesheet", "Script", "Image", "Font"};

bool is_part(std::string_view type) {
  for (std::string_view part : kPartTypes) {
    if (type == part) return true;
  }
  return false;
}

std::string text_of(const CdpJson& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

const CdpJson& member(const CdpJson& object, const char* key) {
  static const CdpJson none = CdpJson::object();
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? *found : none;
}

// The events the watch listens to on every session, and on the page's own session only.
constexpr std::array<std::string_view, 8> kSessionEvents = {
    "Network.requestWillBeSent", "Network.responseReceived", "Network.loadingFinished", "Network.loadingFailed",
    "Network.webSocketCreated",  "Network.webSocketClosed",  "Target.attachedToTarget", "Target.detachedFromTarget",
};
constexpr std::array<std::string_view, 2> kPageEvents = {"Page.frameNavigated", "Page.lifecycleEvent"};

}  // namespace

// ---- the watcher ----

CompletenessWatcher::CompletenessWatcher(std::string main_frame) : main_frame_(std::move(main_frame)) {}

CompletenessWatcher::Request& CompletenessWatcher::request(const std::string& id) {
  auto [it, made] = requests_.try_emplace(id);
  if (made) it->second.order = next_order_++;
  return it->second;
}

void CompletenessWatcher::see(std::string_view session, std::string_view method, const CdpJson& params) {
  if (method == "Page.frameNavigated") {
    const CdpJson& frame = member(params, "frame");
    if (text_of(frame, "id") == main_frame_) main_loader_ = text_of(frame, "loaderId");
    return;
  }
  if (method == "Page.lifecycleEvent") {
    if (text_of(params, "frameId") != main_frame_) return;
    const std::string name = text_of(params, "name");
    if (name == "init") main_loader_ = text_of(params, "loaderId");
    if (name == "load") loaded_.insert(text_of(params, "loaderId"));
    return;
  }
  if (method == "Target.detachedFromTarget") {
    // What a frame or worker that went away was still loading no longer belongs to the page.
    const std::string gone = text_of(params, "sessionId");
    for (auto& [id, request] : requests_) {
      if (request.session == gone && request.state == State::kLoading) request.state = State::kGone;
    }
    return;
  }
  const std::string id = text_of(params, "requestId");
  if (id.empty()) return;
  if (method == "Network.requestWillBeSent") {
    on_request(session, id, params);
  } else if (method == "Network.responseReceived") {
    on_response(id, params);
    request(id).session = std::string(session);
  } else if (method == "Network.loadingFinished") {
    Request& r = request(id);
    if (r.state == State::kLoading) r.state = State::kFinished;
    r.session = std::string(session);
  } else if (method == "Network.loadingFailed") {
    on_failed(id, params);
    request(id).session = std::string(session);
  } else if (method == "Network.webSocketCreated") {
    Request& r = request(id);
    r.url = text_of(params, "url");
    r.type = "WebSocket";
    r.session = std::string(session);
  } else if (method == "Network.webSocketClosed") {
    Request& r = request(id);
    if (r.state == State::kLoading) r.state = State::kFinished;
  }
}

void CompletenessWatcher::on_request(std::string_view session, const std::string& id, const CdpJson& params) {
  const bool known = requests_.count(id) != 0;
  Request& r = request(id);
  const std::string type = text_of(params, "type");
  if (!type.empty()) r.type = type;
  r.session = std::string(session);
  const std::string url = text_of(member(params, "request"), "url");
  // A redirect is reported under the same id, with the answer that sent the request on: the
  // request starts again at its new URL, and the redirect itself neither failed nor finished.
  if (!known || params.contains("redirectResponse")) {
    r.url = url;
    r.state = State::kLoading;
    r.error.clear();
    r.http_error.clear();
  }
  if (r.url.empty()) r.url = url;
}

void CompletenessWatcher::on_response(const std::string& id, const CdpJson& params) {
  Request& r = request(id);
  const CdpJson& response = member(params, "response");
  const std::string type = text_of(params, "type");
  if (!type.empty()) r.type = type;
  if (r.url.empty()) r.url = text_of(response, "url");
  const auto status_field = response.find("status");
  const int status = status_field != response.end() && status_field->is_number() ? status_field->get<int>() : 0;
  if (status >= 400) r.http_error = "HTTP " + std::to_string(status);
  if (r.type == "Document" && text_of(params, "frameId") == main_frame_) http_status_ = status;
}

void CompletenessWatcher::on_failed(const std::string& id, const CdpJson& params) {
  Request& r = request(id);
  const std::string type = text_of(params, "type");
  if (!type.empty()) r.type = type;
  if (r.state != State::kLoading) return;
  // A load the page itself called off (an image taken out of the page, a frame navigated away)
  // is no missing part.
  if (params.value("canceled", false)) {
    r.state = State::kFinished;
    return;
  }
  r.state = State::kFailed;
  r.error = text_of(params, "errorText");
  if (r.error.empty()) r.error = "failed";
}

PageCompleteness CompletenessWatcher::now() const {
  std::vector<std::pair<long long, const Request*>> in_order;
  in_order.reserve(requests_.size());
  for (const auto& [id, r] : requests_) in_order.emplace_back(r.order, &r);
  std::sort(in_order.begin(), in_order.end());

  PageCompleteness page;
  for (const auto& [order, r] : in_order) {
    const bool part = is_part(r->type);
    ++page.requests;
    if (part) ++page.parts;
    if (r->state == State::kGone) continue;
    if (!r->http_error.empty() || r->state == State::kFailed) {
      PageRequest failed{r->url, r->type, !r->http_error.empty() ? r->http_error : r->error};
      (part ? page.failed : page.other_failed).push_back(std::move(failed));
    } else if (r->state == State::kLoading) {
      (part ? page.pending : page.other_pending).push_back(PageRequest{r->url, r->type, ""});
    }
  }
  page.load_event = !main_loader_.empty() && loaded_.count(main_loader_) != 0;
  page.http_status = http_status_;
  return page;
}

std::size_t CompletenessWatcher::parts_pending() const {
  std::size_t pending = 0;
  for (const auto& [id, r] : requests_) {
    if (r.state == State::kLoading && r.http_error.empty() && is_part(r.type)) ++pending;
  }
  return pending;
}

// ---- the adapter ----

CompletenessWatch::CompletenessWatch(DevToolsClient& client, std::string session, std::string main_frame, bool attach)
    : client_(client), session_(std::move(session)), attach_(attach), watcher_(std::move(main_frame)) {
  std::lock_guard lock(mutex_);
  listen(session_, true);
}

CompletenessWatch::~CompletenessWatch() {
  std::vector<int> tokens;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tokens = std::exchange(tokens_, {});
  }
  // Without the lock: unsubscribe waits for a listener that may be waiting for it.
  for (int token : tokens) client_.unsubscribe(token);
}

void CompletenessWatch::start(std::chrono::milliseconds limit) {
  if (!attach_) return;
  client_.call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
               session_, limit);
}

PageCompleteness CompletenessWatch::now() {
  std::lock_guard lock(mutex_);
  return watcher_.now();
}

bool CompletenessWatch::wait_for_parts(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return watcher_.parts_pending() == 0; });
}

// Called with the lock held.
void CompletenessWatch::listen(const std::string& session, bool page) {
  const auto subscribe = [this, &session](std::string_view method) {
    tokens_.push_back(client_.subscribe(
        method, session,
        [this, session, name = std::string(method)](const CdpJson& params) { on_event(session, name, params); }));
  };
  for (std::string_view method : kSessionEvents) subscribe(method);
  if (page) {
    for (std::string_view method : kPageEvents) subscribe(method);
  }
}

// On the client's reader thread. A session attached to the page is listened to before this
// returns, so none of its events can come before its listeners: the reader thread handles one
// message at a time.
void CompletenessWatch::on_event(const std::string& session, std::string_view method, const CdpJson& params) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (method == "Target.attachedToTarget") {
    const std::string attached = text_of(params, "sessionId");
    if (attached.empty()) return;
    listen(attached, false);
    if (attach_) {
      const auto ignore_reply = [](const CdpJson*, const std::string&) {};
      client_.send("Network.enable", CdpJson::object(), attached, ignore_reply);
      client_.send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                   attached, ignore_reply);
      client_.send("Runtime.runIfWaitingForDebugger", CdpJson::object(), attached, ignore_reply);
    }
    return;
  }
  watcher_.see(session, method, params);
  changed_.notify_all();
}

}  // namespace skimrook
