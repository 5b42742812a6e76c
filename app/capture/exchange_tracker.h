#pragma once
// What the browser reports of a page's HTTP exchanges, followed from the DevTools events of the
// page's sessions and the replies to the commands this asks for. It does no I/O, holds no DevTools
// client and starts no thread: it is fed events and replies and answers with what to do (commands
// to send, body bytes to keep, hops ready to be written, bodies to drop), so that recorded event
// sequences drive it in tests as the browser drives it in a capture (network_recorder.h).
//
// Bodies are accounted for by position. A body is taken from one session only: the one whose
// Network.streamResourceContent was answered. The bytes that session reported before streaming
// began (its Network.dataReceived events without data) must be exactly what the reply's
// bufferedData holds, and the data of later events follows in order. A gap, an overlap or a count
// that does not add up means the streamed bytes are not trusted: the body is asked for whole
// (Network.getResponseBody) when it is small enough and the page's budget allows; otherwise it is
// written with only the bytes known to be in their place (those before a gap, or none) and marked
// WARC-Truncated: unspecified. A body may be cut short; it is never written with a byte that may be
// wrong or out of its place.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devtools_client.h"
#include "warc.h"

namespace skimrook {

// The bounds the tracker works within.
struct TrackerLimits {
  // How much of one body each session is asked to keep (Network.enable's maxResourceBufferSize):
  // a stream that begins late still gets every byte up to this from the browser.
  long long browser_keeps = 64LL << 20;
  // The largest body asked for whole when its stream cannot be trusted: the reply comes as one
  // message, held whole in memory.
  long long whole_limit = 8LL << 20;
  // The most bytes of data events held while their place is not yet known (they came before the
  // stream's reply); beyond it the stream is not trusted.
  long long held_limit = 4LL << 20;
};

// A command to send; its reply goes back to ExchangeTracker::on_reply with the same token. A token
// of 0 wants no reply.
struct TrackerCommand {
  long long token = 0;
  std::string method;
  CdpJson params;
  std::string session;
  // Network.streamResourceContent: its bufferedData may go straight to a body as it is read (see
  // ExchangeTracker::stream_target).
  bool streams_body = false;
};

// What to do with a body's bytes. Bodies are numbered from 1 by the tracker.
struct BodyStep {
  enum class Kind {
    kKeep,     // `bytes` are the body's next bytes
    kRestart,  // forget what the body holds; what is kept next is its beginning
    kDrop,     // the body is not written: forget it
  };
  Kind kind = Kind::kKeep;
  long long body = 0;
  std::string bytes;
};

// One hop of an exchange ready to be written: a request and the answer it got.
struct ReadyHop {
  std::string url;
  std::string method;
  std::string date;  // when the request went, RFC 3339
  HttpHeaderList request_headers;
  std::string request_body;
  int status = 0;
  std::string reason;
  HttpHeaderList response_headers;
  long long body = 0;     // the body it carries (the last hop of an exchange); 0: an empty body
  std::string truncated;  // WARC-Truncated as far as the tracker knows: "", "length", "time", "unspecified"
};

// What to do after an event or a reply, in this order: listen to the sessions, apply the body
// steps, hand the hops to the writer, send the commands.
struct TrackerActions {
  std::vector<std::string> listen;  // sessions whose events are to be fed from now on
  std::vector<BodyStep> bodies;
  std::vector<ReadyHop> hops;
  std::vector<TrackerCommand> commands;
};

// A hop of the page's main document, for the provenance record.
struct MainHop {
  std::string url;
  int status = 0;
  HttpHeaderList headers;
  CdpJson security_details;
};

class ExchangeTracker {
 public:
  // `page_session` is the page's session and `frame_id` its main frame.
  ExchangeTracker(std::string page_session, std::string frame_id, TrackerLimits limits = {});

  // The commands that make the page's session report what it receives and attach the frames and
  // workers it starts (paused until their network is watched too); they want no reply. Send them
  // before the navigation.
  [[nodiscard]] std::vector<TrackerCommand> page_setup() const;

  // An event of a session being listened to. `budget_left` is what is left of the page's body
  // budget.
  [[nodiscard]] TrackerActions on_event(std::string_view method, std::string_view session, const CdpJson& params,
                                        long long budget_left);

  // The reply to the command with `token`: its result, or nullptr when it failed. For
  // Network.streamResourceContent, `streamed` is the number of bytes of bufferedData that went
  // straight to the body stream_target() named (the result's own bufferedData is then empty); -1
  // when the bufferedData is in the result.
  [[nodiscard]] TrackerActions on_reply(long long token, const CdpJson* result, long long streamed,
                                        long long budget_left);

  // The body that a Network.streamResourceContent reply with `token` fills: the current body of
  // the exchange it was sent for; 0 when its bytes are not wanted.
  [[nodiscard]] long long stream_target(long long token) const;

  // The end: every hop that has its answer is written as it stands (a body still loading is cut,
  // WARC-Truncated: time), the rest are dropped, and nothing more is taken.
  [[nodiscard]] TrackerActions finish();

  // True when no body, stream, post data or viewer's body is awaited.
  [[nodiscard]] bool settled() const;
  // True when every complete exchange has been written (the raw headers of the last ones may
  // still be on their way otherwise).
  [[nodiscard]] bool all_written() const;

  // The hops of the page's main document written so far, in order.
  [[nodiscard]] const std::vector<MainHop>& main_hops() const { return main_hops_; }

 private:
  struct Hop {
    CdpJson request;  // as requestWillBeSent gave it
    double wall_time = 0;
    std::optional<CdpJson> response;
    bool has_extra_info = false;  // the browser will report the raw headers apart
    std::optional<std::string> post_data;
    bool post_data_pending = false;
  };

  enum class Stream { kNone, kAsked, kOpen, kRefused };

  // The body of an exchange's last hop, accounted for by position.
  struct Body {
    long long id = 0;                           // 0: no body is kept
    std::map<std::string, long long> reported;  // bytes each session reported (dataLength)
    long long encoded = 0;                      // bytes that came over the network (encodedDataLength)
    long long unstreamed = 0;                   // bytes the stream's session reported without data
    long long kept = 0;                         // bytes kept, in order from the first
    std::vector<std::string> held;              // data that came before the stream's reply, in order
    long long held_bytes = 0;
    // No byte has been missed: the stream can still carry the whole body. The bytes kept are
    // always in their place; once a byte is missed, no more are kept.
    bool intact = true;
  };

  struct Exchange {
    std::string id;
    long long order = 0;  // when it was first seen, for writing in that order at the end
    std::vector<Hop> hops;
    std::size_t written = 0;
    std::vector<CdpJson> request_extra_info;  // one per hop, in order
    std::vector<CdpJson> response_extra_info;
    bool main_document = false;
    std::vector<std::string> sessions;  // that reported the request, in order

    Body body;
    Stream stream = Stream::kNone;
    std::string stream_session;  // where the stream was asked, or flows from
    bool late_stream = false;    // a stream was asked once the body was complete
    // While that stream's reply is awaited: the body kept before it, and how much of it.
    std::optional<std::pair<long long, long long>> before_late;
    bool fetching = false;  // a getResponseBody on its way
    std::set<std::string> fetch_asked;
    bool finished = false;  // loadingFinished came
    bool settled = false;   // the body is as it will be written
    bool failed = false;
    bool cut_off = false;   // a viewer's request stopped after its answer had come
    std::string truncated;  // the body's WARC-Truncated once settled
    // A document the browser shows in a viewer of its own (PDF): the page is given a stand-in,
    // and the document's bytes come from the viewer's request for them.
    bool body_elsewhere = false;
    // For the viewer's request: the exchange whose body it carries. It is never written itself.
    std::string stands_for;
  };

  enum class ReplyKind { kStream, kFetch, kPostData };
  struct Waiting {
    ReplyKind kind = ReplyKind::kStream;
    std::string exchange;
    std::string session;
    std::size_t hop = 0;
  };

  void on_attached(const CdpJson& p, TrackerActions& out);
  void on_request(const std::string& session, const std::string& id, const CdpJson& p, long long budget,
                  TrackerActions& out);
  void on_response(const std::string& session, const std::string& id, const CdpJson& p, long long budget,
                   TrackerActions& out);
  void on_data(const std::string& session, const std::string& id, const CdpJson& p, long long budget,
               TrackerActions& out);
  void on_finished(const std::string& id, long long budget, TrackerActions& out);
  void on_failed(const std::string& id, long long budget, TrackerActions& out);
  void on_stream_reply(const Waiting& waiting, const CdpJson* result, long long streamed, long long budget,
                       TrackerActions& out);
  void on_fetch_reply(const Waiting& waiting, const CdpJson* result, long long budget, TrackerActions& out);

  Exchange& exchange(const std::string& id);
  void ignore(const std::string& id, TrackerActions& out);
  void new_body(Exchange& ex, TrackerActions& out);
  void ask_stream(Exchange& ex, const std::string& session, long long budget, TrackerActions& out);
  void send_stream(Exchange& ex, const std::string& session, TrackerActions& out);
  void keep(Exchange& ex, std::string bytes, TrackerActions& out);
  void settle(Exchange& ex, long long budget, TrackerActions& out);
  void fetch_whole(Exchange& ex, const std::string& session, TrackerActions& out);
  void give_up(Exchange& ex, const std::string& why);
  void drop_body(Exchange& ex, TrackerActions& out);
  static long long reported_total(const Body& body);
  // True when the document a viewer's request carries announced exactly `size` bytes.
  [[nodiscard]] bool announced_whole(const Exchange& carrier, long long size) const;
  void release(const std::string& id, bool force, TrackerActions& out);
  void hand_over(const std::string& id, bool force, TrackerActions& out);
  ReadyHop make_hop(Exchange& ex, std::size_t i, bool last);
  long long command(std::string method, CdpJson params, std::string session, std::optional<Waiting> waiting,
                    TrackerActions& out, bool streams_body = false);

  const std::string page_session_;
  const std::string frame_id_;
  const TrackerLimits limits_;
  bool closed_ = false;
  long long next_order_ = 0;
  long long next_body_ = 1;
  long long next_token_ = 1;
  std::map<std::string, Exchange> exchanges_;   // by request id
  std::set<std::string> ignored_;               // request ids not recorded
  std::map<std::string, std::string> viewers_;  // the URL of a document shown in a viewer -> its exchange
  std::map<long long, Waiting> waiting_;        // by token
  std::string main_id_;
  std::vector<MainHop> main_hops_;
};

}  // namespace skimrook
