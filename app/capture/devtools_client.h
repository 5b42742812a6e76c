#pragma once
// A small client of the Chrome DevTools protocol. Messages travel over a Transport (the real one
// is the --remote-debugging-pipe pair of pipes); a reader thread routes every incoming message:
// a reply by its id to the command waiting for it, an event by method and session to its
// listeners. Commands carry increasing ids and time-outs of their own; when the browser goes away,
// every waiting command fails at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "unique_fd.h"

namespace skimrook {

// Protocol messages need no key order, so they use the plain (faster) document type.
using CdpJson = nlohmann::json;

// Where the text of one long field of a reply goes, as it is read, instead of into the reply: the
// body a browser held before it streamed it can be tens of megabytes of base64, which is then never
// held whole. The field must be a JSON text without escapes (base64 is).
struct FieldSink {
  std::string field;                                // a field of the reply's "result"
  std::function<void(std::string_view text)> take;  // its text, piece by piece, on the reader thread
};

// Moves whole messages to and from the browser.
class Transport {
 public:
  // The sink for the reply with this id, or nullptr.
  using SinkLookup = std::function<std::shared_ptr<FieldSink>(long long id)>;

  virtual ~Transport() = default;
  // Blocks for the next whole message; nullopt once the browser side has closed or close() ran.
  // Called only by the reader thread.
  virtual std::optional<std::string> read_message() = 0;
  // The same, but a long reply ({"id":N,"result":{"<field>":"...) whose id `sink_for` gives a sink
  // for that field has the field's text handed to the sink as it is read, and comes back with the
  // field empty. A transport that cannot do so returns whole messages.
  virtual std::optional<std::string> read_message(const SinkLookup& sink_for) {
    (void)sink_for;
    return read_message();
  }
  // Sends one message; throws std::runtime_error when the browser side is gone. Thread-safe.
  virtual void write_message(std::string_view message) = 0;
  // Makes a blocked read_message return nullopt and further writes fail. Thread-safe.
  virtual void close() = 0;
};

// NUL-terminated JSON over two pipes: `to_browser` is the browser's fd 3, `from_browser` its fd 4.
class PipeTransport final : public Transport {
 public:
  // Throws std::runtime_error when the wake-up pipe cannot be made (both ends are closed then).
  PipeTransport(UniqueFd to_browser, UniqueFd from_browser);
  ~PipeTransport() override;
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  std::optional<std::string> read_message() override;
  std::optional<std::string> read_message(const SinkLookup& sink_for) override;
  void write_message(std::string_view message) override;
  void close() override;

 private:
  // Reads more of the pipe into buffer_; false once it is closed.
  bool fill();
  // The first bytes of a long message not yet whole: when it is a reply whose field has a sink,
  // returns the sink and sets `text_at` to where the field's text begins.
  std::shared_ptr<FieldSink> field_sink(const SinkLookup& sink_for, std::size_t& text_at) const;

  UniqueFd to_browser_;  // closed by close(), under write_mutex_
  UniqueFd from_browser_;
  UniqueFd wake_read_;  // a pipe that close() writes to, so a blocked poll() wakes up
  UniqueFd wake_write_;
  std::mutex write_mutex_;
  bool closed_ = false;  // guarded by write_mutex_
  // Reader thread only. Bytes before `start_` belong to messages already returned; bytes between
  // `start_` and `scanned_` are known to hold no NUL, so each byte is searched once however long
  // the message (a full-page screenshot can be hundreds of megabytes).
  std::string buffer_;
  size_t start_ = 0;
  size_t scanned_ = 0;
  bool head_checked_ = false;  // the current message's first bytes were looked at for a sink
};

// A command failed: an error reply, a time-out, or the browser went away.
class CdpError : public std::runtime_error {
 public:
  enum class Kind { kReply, kTimeout, kDisconnected };
  CdpError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class DevToolsClient {
 public:
  static constexpr std::string_view kDisconnectedEvent = "Client.disconnected";

  using Listener = std::function<void(const CdpJson& params)>;
  // Receives the reply of a command sent with one: its "result", or nullptr and the error text when
  // the command failed or the browser went away.
  using ReplyHandler = std::function<void(const CdpJson* result, const std::string& error)>;

  // Starts the reader thread on `transport`.
  explicit DevToolsClient(std::unique_ptr<Transport> transport);
  // Closes the transport and joins the reader thread.
  ~DevToolsClient();
  DevToolsClient(const DevToolsClient&) = delete;
  DevToolsClient& operator=(const DevToolsClient&) = delete;

  // A command on its way; wait() collects its reply.
  struct Pending;
  using PendingPtr = std::shared_ptr<Pending>;

  // Sends a command without waiting. `session` empty means the browser itself. Never throws for
  // a dead browser: the failure shows up in wait().
  PendingPtr send(std::string_view method, CdpJson params = CdpJson::object(), std::string_view session = {});

  // Sends a command whose reply goes to `on_reply`, called once on the reader thread like a
  // listener (it must not wait for a reply; it may send()). A reply is handled in the order it
  // arrives among the events, so the events the browser sent after it come after the handler.
  // A browser that is gone, or goes away first, calls it with its error (then maybe on this thread).
  // With a `sink`, the text of the reply's field it names goes to the sink first (on the reader
  // thread, after every message before the reply has been handled), and the handler gets the
  // reply with that field empty.
  void send(std::string_view method, CdpJson params, std::string_view session, ReplyHandler on_reply,
            std::shared_ptr<FieldSink> sink = nullptr);

  // Waits at most `limit` for the reply of `pending`; returns its "result". Throws CdpError.
  CdpJson wait(const PendingPtr& pending, std::chrono::milliseconds limit);

  // send() then wait().
  CdpJson call(std::string_view method, CdpJson params = CdpJson::object(), std::string_view session = {},
               std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Calls `listener` on the reader thread for every event `method` of `session` (empty: events
  // without a session). A listener must not wait for a reply (that would block the reader thread);
  // it may send(). The method kDisconnectedEvent (any session) is called once when the transport
  // closes. Returns a token for unsubscribe().
  int subscribe(std::string_view method, std::string_view session, Listener listener);
  // Removes a listener and waits for any call of it that is in progress on another thread, so that
  // once this returns the listener is never running and may refer to freed state.
  void unsubscribe(int token);

  // True once the transport has closed.
  [[nodiscard]] bool disconnected() const;

  // Closes the transport, fails every waiting command, joins the reader thread. Idempotent.
  void close();

 private:
  void read_loop();
  void dispatch(std::string text);
  void fail_all(const std::string& reason);
  PendingPtr send_pending(std::string_view method, CdpJson params, std::string_view session, ReplyHandler on_reply,
                          std::shared_ptr<FieldSink> sink = nullptr);
  // Hands a finished command's reply to its handler, if it has one still.
  void deliver(Pending& pending);

  std::unique_ptr<Transport> transport_;
  mutable std::mutex mutex_;
  std::condition_variable replied_;
  long long next_id_ = 1;
  std::map<long long, PendingPtr> waiting_;
  std::map<long long, std::shared_ptr<FieldSink>> sinks_;  // by command id, while its reply is awaited
  struct Subscription {
    std::string key;
    std::shared_ptr<Listener> listener;
  };
  std::map<int, Subscription> listeners_;
  // Held while listeners run (reader thread, or close() after the reader has ended): unsubscribe()
  // takes it to wait for a call in progress. Recursive, so a listener may unsubscribe.
  std::recursive_mutex calling_;
  int next_token_ = 1;
  bool disconnected_ = false;
  std::string disconnect_reason_;
  std::thread reader_;
};

struct DevToolsClient::Pending {
  long long id = 0;
  std::string method;
  bool done = false;
  bool failed = false;
  CdpError::Kind kind = CdpError::Kind::kReply;
  std::string error;
  CdpJson result;
  ReplyHandler on_reply;  // when set, takes the reply instead of wait()
};

}  // namespace skimrook
