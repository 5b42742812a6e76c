#pragma once
// Whether a page had all of its parts when its screenshot was taken (page_completeness.h): a
// watcher that follows the page's requests and load event from the DevTools events it is fed, and
// the thin adapter that feeds it the events of the page's sessions.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devtools_client.h"
#include "page_completeness.h"

namespace skimrook {

// The page's requests and its load event, from the events of the page's session and of the
// sessions attached to it (frames in processes of their own, workers). A pure function of the
// events it is fed, in their order: it does no I/O and keeps no clock. Not thread-safe.
//
// A request is keyed by its id across sessions: a frame's document is reported by the page that
// holds the frame and by the frame's own session. Its parts are the documents, style sheets,
// scripts, images and fonts; every other request (XHR, Fetch, beacons, WebSockets, event streams,
// media) is kept apart, since pages hold some of those open for good.
class CompletenessWatcher {
 public:
  // `main_frame`: the page's main frame (a page target's main frame has the target's id).
  explicit CompletenessWatcher(std::string main_frame);

  // One event of `session`. Read: Network.requestWillBeSent, responseReceived, loadingFinished,
  // loadingFailed, webSocketCreated, webSocketClosed; Page.frameNavigated and lifecycleEvent for
  // the main frame; Target.detachedFromTarget (a session that goes takes its unfinished requests
  // with it). Any other event is ignored.
  void see(std::string_view session, std::string_view method, const CdpJson& params);

  // The page's requests as they stand, and whether its load event has fired. The heights and the
  // shots are the capture's to fill in.
  [[nodiscard]] PageCompleteness now() const;

  // How many of the page's parts are still loading.
  [[nodiscard]] std::size_t parts_pending() const;

 private:
  enum class State { kLoading, kFinished, kFailed, kGone };
  struct Request {
    long long order = 0;
    std::string url;
    std::string type = "Other";
    std::string session;  // the last one that reported it
    State state = State::kLoading;
    std::string error;       // the browser's, for a failed load
    std::string http_error;  // "HTTP 404", for an answer of 400 or more
  };

  Request& request(const std::string& id);
  void on_request(std::string_view session, const std::string& id, const CdpJson& params);
  void on_response(const std::string& id, const CdpJson& params);
  void on_failed(const std::string& id, const CdpJson& params);

  std::string main_frame_;
  std::map<std::string, Request> requests_;  // by request id
  long long next_order_ = 0;
  std::string main_loader_;         // the main frame's current document
  std::set<std::string> loaded_;    // documents of the main frame whose load event fired
  std::optional<int> http_status_;  // the main document's last answer
};

// Feeds a CompletenessWatcher the events of a page's session and of every session attached to it,
// as they come (on the DevTools client's reader thread), and lets the capture's thread read it.
// With `attach`, it has the page attach its frames and workers itself (Target.setAutoAttach, each
// paused until its network is watched, then let go); without, another listener of the page (the
// network recorder) does that, and this one only listens to the sessions as they attach. The two
// must not both attach: a second setAutoAttach on a session replaces the first one's settings.
class CompletenessWatch {
 public:
  CompletenessWatch(DevToolsClient& client, std::string session, std::string main_frame, bool attach);
  // Stops listening.
  ~CompletenessWatch();
  CompletenessWatch(const CompletenessWatch&) = delete;
  CompletenessWatch& operator=(const CompletenessWatch&) = delete;

  // With `attach`, has the page attach its frames and workers; call before the navigation. Throws
  // CdpError when the page does not answer within `limit`. Without `attach`, does nothing.
  void start(std::chrono::milliseconds limit);

  [[nodiscard]] PageCompleteness now();

  // Waits at most `limit` for the page's parts still loading; true when none is left.
  bool wait_for_parts(std::chrono::milliseconds limit);

 private:
  void listen(const std::string& session, bool page);
  void on_event(const std::string& session, std::string_view method, const CdpJson& params);

  DevToolsClient& client_;
  const std::string session_;
  const bool attach_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::vector<int> tokens_;
  CompletenessWatcher watcher_;
};

}  // namespace skimrook
