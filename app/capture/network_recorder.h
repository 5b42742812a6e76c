#pragma once
// What the browser received for one page, as WARC records: every HTTP exchange of the page and of
// the frames and workers it starts (a response and a request record each), then the page's
// screenshot, its text and a provenance record. Runs in the capture child, beside the capture.
//
// Three parts do the work: the exchange tracker follows the DevTools events and says what to do
// (exchange_tracker.h), the body store keeps the bodies in files (body_store.h), and the page's
// WARC writer writes the records (page_warc_writer.h). The recorder feeds the first with the
// events and replies of the page's sessions and carries out what it says.

#include <chrono>
#include <memory>
#include <string>

#include "devtools_client.h"
#include "json_style.h"
#include "page_warc_writer.h"

namespace skimrook {

// Records every HTTP exchange of a page target and of the targets it starts into a PageArchive,
// from construction until finish(). Bodies come through Network.streamResourceContent as the
// browser receives them and go to files, so no process holds a whole body; a body the stream did
// not carry whole and in order is asked for with Network.getResponseBody once it is complete, or
// written with what is known to be in its place and marked truncated. Data and blob URLs, answers
// from the browser's caches and failed requests leave no response record.
class NetworkRecorder {
 public:
  // Listens to `session` (the page's session, whose main frame is `frame_id`) at once.
  NetworkRecorder(DevToolsClient& client, std::string session, std::string frame_id, PageArchive& archive);
  // Stops listening; exchanges not yet complete are dropped (finish() writes them).
  ~NetworkRecorder();
  NetworkRecorder(const NetworkRecorder&) = delete;
  NetworkRecorder& operator=(const NetworkRecorder&) = delete;

  // Has the page report its network, and attach the frames and workers it starts, paused until
  // their network is watched too. Call before the navigation. Throws CdpError when the page does
  // not answer in `limit`.
  void start(std::chrono::milliseconds limit);

  // Waits at most `limit` for bodies, header details and a viewer's document still on their way,
  // writes every exchange (one still loading with what has come, WARC-Truncated: time) and stops
  // recording. Throws std::runtime_error when a record could not be written.
  void finish(std::chrono::milliseconds limit);

  // The page's main document as received, for the provenance record, once finish() has run:
  // {"redirects": [{url, status, location}], "response": {status, headers} or null, "tls": {...}
  // or null}. The certificates are asked of the browser within `limit`.
  [[nodiscard]] Json main_document(std::chrono::milliseconds limit);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The browser's name and version ({"product", "version"}) from Browser.getVersion; nulls when it
// does not answer within `limit`.
[[nodiscard]] Json browser_facts(DevToolsClient& client, std::chrono::milliseconds limit);

}  // namespace skimrook
