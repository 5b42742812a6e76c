// The DevTools client's framing and routing, over a real pipe and over an in-memory transport.

#include "devtools_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace skimrook {
namespace {

using std::chrono::milliseconds;

// Messages are handed in by the test; writes are answered with an empty result.
class QueueTransport final : public Transport {
 public:
  std::optional<std::string> read_message() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  void write_message(std::string_view message) override {
    const CdpJson command = CdpJson::parse(message);
    push(CdpJson{{"id", command["id"]}, {"result", CdpJson::object()}}.dump());
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  void push(std::string message) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(message));
    ready_.notify_all();
  }
  [[nodiscard]] size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

// Something like a page session: listeners that use the object's own state, removed in its
// destructor. `alive` outlives it, so a call that comes too late is seen instead of touching
// freed memory.
class Listening {
 public:
  Listening(DevToolsClient& client, std::string session, std::shared_ptr<std::atomic<int>> late)
      : client_(client), alive_(std::make_shared<std::atomic<bool>>(true)), late_(std::move(late)) {
    for (const char* method : {"Page.lifecycleEvent", "Network.requestWillBeSent"}) {
      tokens_.push_back(client_.subscribe(method, session, [this, alive = alive_, late = late_](const CdpJson& p) {
        if (!alive->load()) ++*late;
        std::lock_guard lock(mutex_);
        seen_.push_back(p.value("n", 0));
        ++calls_;
        // Stay inside the call for a moment, as a real listener that takes a lock might.
        if (seen_.size() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (!alive->load()) ++*late;
      }));
    }
  }
  // Waits until events reach this session, so that it is destroyed while they keep coming.
  void wait_for_calls(int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls_.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  }
  ~Listening() {
    for (int token : tokens_) client_.unsubscribe(token);
    alive_->store(false);
  }

 private:
  DevToolsClient& client_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<std::atomic<int>> late_;
  std::vector<int> tokens_;
  std::mutex mutex_;
  std::vector<int> seen_;
  std::atomic<int> calls_{0};
};

TEST(DevToolsClient, SessionsDestroyedWhileTheirEventsArriveAreNeverCalledAfterwards) {
  auto transport = std::make_unique<QueueTransport>();
  QueueTransport& feed = *transport;
  DevToolsClient client(std::move(transport));
  auto late = std::make_shared<std::atomic<int>>(0);

  std::atomic<bool> done{false};
  std::thread events([&] {
    int n = 0;
    while (!done.load()) {
      for (int s = 0; s < 4; ++s) {
        const std::string session = "S" + std::to_string(s);
        feed.push(CdpJson{{"method", "Page.lifecycleEvent"}, {"sessionId", session}, {"params", {{"n", ++n}}}}.dump());
        feed.push(
            CdpJson{{"method", "Network.requestWillBeSent"}, {"sessionId", session}, {"params", {{"n", ++n}}}}.dump());
      }
      // Keep the backlog short, so that replies are not stuck behind a flood of events.
      while (feed.queued() > 64 && !done.load()) std::this_thread::yield();
    }
  });
  // Sessions come and go on two threads, as captures would, while the events keep coming.
  auto churn = [&](int first) {
    for (int i = 0; i < 1000; ++i) {
      Listening session(client, "S" + std::to_string((first + i) % 4), late);
      session.wait_for_calls(2);
      if (i % 100 == 0) (void)client.call("Runtime.evaluate", CdpJson::object(), "S0", milliseconds(60000));
    }
  };
  std::thread a(churn, 0);
  std::thread b(churn, 1);
  a.join();
  b.join();
  done = true;
  events.join();
  client.close();
  EXPECT_EQ(late->load(), 0) << "a listener ran after its session had been destroyed";
}

TEST(DevToolsClient, ListenerMayUnsubscribeItself) {
  auto transport = std::make_unique<QueueTransport>();
  QueueTransport& feed = *transport;
  DevToolsClient client(std::move(transport));
  std::promise<void> called;
  int token = 0;
  std::atomic<int> calls{0};
  token = client.subscribe("Page.loadEventFired", "", [&](const CdpJson&) {
    if (calls++ == 0) {
      client.unsubscribe(token);
      called.set_value();
    }
  });
  feed.push(R"({"method":"Page.loadEventFired","params":{}})");
  ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hang guard";
  feed.push(R"({"method":"Page.loadEventFired","params":{}})");
  (void)client.call("Browser.getVersion", CdpJson::object(), {}, milliseconds(30000));  // both events are handled
  EXPECT_EQ(calls.load(), 1);
}

// Real pipe: messages of many sizes, split at every kind of boundary, arrive whole and in order.
TEST(DevToolsClient, PipeFramingKeepsLargeAndSplitMessagesWhole) {
  int to_browser[2];
  int from_browser[2];
  ASSERT_EQ(pipe2(to_browser, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_browser, O_CLOEXEC), 0);
  PipeTransport transport{UniqueFd(to_browser[1]), UniqueFd(from_browser[0])};

  std::vector<std::string> sent;
  std::mt19937 random(7);
  for (size_t size : {0UL, 1UL, 5UL, 65535UL, 65536UL, 65537UL, 300000UL, 3UL, 40UL * 1024 * 1024, 2UL}) {
    std::string text(size, 'x');
    for (auto& c : text) c = static_cast<char>('a' + random() % 26);
    sent.push_back(std::move(text));
  }
  std::thread writer([&] {
    std::string stream;
    for (const auto& m : sent) {
      stream += m;
      stream.push_back('\0');
    }
    size_t done = 0;
    std::uniform_int_distribution<size_t> piece(1, 200000);
    while (done < stream.size()) {
      const size_t n = std::min(piece(random), stream.size() - done);
      const ssize_t w = write(from_browser[1], stream.data() + done, n);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    close(from_browser[1]);
  });
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto message = transport.read_message();
    ASSERT_TRUE(message.has_value()) << "message " << i;
    ASSERT_EQ(message->size(), sent[i].size()) << "message " << i;
    EXPECT_TRUE(*message == sent[i]) << "message " << i;
  }
  EXPECT_FALSE(transport.read_message().has_value()) << "the closed pipe ends the stream";
  writer.join();
  close(to_browser[0]);
}

// Real pipe: a reply's long field goes to its sink as it is read, in the order of the messages
// around it, and the reply comes without it; short replies give the sink their field too, and a
// reply without a sink keeps its field.
TEST(DevToolsClient, ALongFieldGoesToItsSinkAsItIsRead) {
  int to_browser[2];
  int from_browser[2];
  ASSERT_EQ(pipe2(to_browser, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_browser, O_CLOEXEC), 0);
  UniqueFd browser_reads(to_browser[0]);
  UniqueFd browser_writes(from_browser[1]);
  DevToolsClient client(std::make_unique<PipeTransport>(UniqueFd(to_browser[1]), UniqueFd(from_browser[0])));

  std::mutex mutex;
  std::vector<std::string> seen;  // what reached the test, in order
  std::string taken;
  std::size_t pieces = 0;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  const int token = client.subscribe("Network.dataReceived", "S1", [&](const CdpJson& p) { note(p.value("n", "")); });
  std::promise<void> all_replied;
  int replies = 0;
  const auto sink = [&](std::string name) {
    return std::make_shared<FieldSink>(FieldSink{"bufferedData", [&, name](std::string_view text) {
                                                   std::lock_guard lock(mutex);
                                                   if (seen.empty() || seen.back() != "sink " + name) {
                                                     seen.push_back("sink " + name);
                                                   }
                                                   taken += text;
                                                   ++pieces;
                                                 }});
  };
  const auto on_reply = [&](std::string name) {
    return [&, name](const CdpJson* result, const std::string& error) {
      note(name + " " + (result != nullptr ? result->dump() : error));
      if (++replies == 3) all_replied.set_value();
    };
  };
  client.send("Network.streamResourceContent", CdpJson::object(), "S1", on_reply("long"), sink("long"));
  client.send("Network.streamResourceContent", CdpJson::object(), "S1", on_reply("short"), sink("short"));
  client.send("Network.streamResourceContent", CdpJson::object(), "S1", on_reply("plain"));

  // The three commands' ids, as the browser reads them.
  std::vector<long long> ids;
  std::string read;
  while (ids.size() < 3) {
    char buffer[4096];
    const ssize_t n = ::read(browser_reads.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    read.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end = read.find('\0'); end != std::string::npos; end = read.find('\0')) {
      ids.push_back(CdpJson::parse(read.substr(0, end))["id"].get<long long>());
      read.erase(0, end + 1);
    }
  }
  std::string body(30U << 20, '\0');
  std::mt19937 random(11);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (auto& c : body) c = alphabet[random() % 64];
  const auto event = [](const char* n) {
    return std::string(R"({"method":"Network.dataReceived","params":{"n":")") + n + R"("},"sessionId":"S1"})";
  };
  const std::string stream =
      event("before") + '\0' + R"({"id":)" + std::to_string(ids[0]) + R"(,"result":{"bufferedData":")" + body +
      R"("},"sessionId":"S1"})" + '\0' + event("after") + '\0' + R"({"id":)" + std::to_string(ids[1]) +
      R"(,"result":{"bufferedData":"c2hvcnQ="},"sessionId":"S1"})" + '\0' + R"({"id":)" + std::to_string(ids[2]) +
      R"(,"result":{"bufferedData":"cGxhaW4="},"sessionId":"S1"})" + '\0';
  std::thread writer([&] {
    std::uniform_int_distribution<std::size_t> piece(1, 300000);
    std::mt19937 split(3);
    for (std::size_t done = 0; done < stream.size();) {
      const ssize_t w =
          ::write(browser_writes.get(), stream.data() + done, std::min(piece(split), stream.size() - done));
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
  });
  ASSERT_EQ(all_replied.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << "hang guard";
  writer.join();
  client.unsubscribe(token);
  client.close();

  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "sink long", R"(long {"bufferedData":""})", "after", "sink short",
                                            R"(short {"bufferedData":""})", R"(plain {"bufferedData":"cGxhaW4="})"}));
  EXPECT_TRUE(taken == body + "c2hvcnQ=");
  EXPECT_GT(pieces, 2U) << "the long field came whole";
}

// ---------------------------------------------------------------------------------------------
// The client on its own, over a stand-in transport the test speaks for the browser: routing of
// replies by id, error replies, per-command time-outs, a browser that goes away while commands
// wait, and listeners coming and going.

namespace standin {

using namespace std::chrono_literals;

// Hang guard for waits that end at once when the client works.
constexpr auto kHangGuard = 30s;

// The browser's side of the connection, played by the test: messages it receives are kept for
// the test to read; messages it sends are queued for the client's reader thread.
class FakeTransport final : public Transport {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> to_client;
    std::vector<std::string> from_client;
    bool hung_up = false;  // the browser went away
    bool closed = false;   // the client closed the transport
  };

  explicit FakeTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::optional<std::string> read_message() override {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->to_client.empty() || shared_->hung_up || shared_->closed; });
    if (shared_->closed || shared_->to_client.empty()) return std::nullopt;
    std::string message = std::move(shared_->to_client.front());
    shared_->to_client.pop_front();
    return message;
  }
  void write_message(std::string_view message) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || shared_->hung_up) throw std::runtime_error("Browser connection closed.");
    shared_->from_client.emplace_back(message);
    shared_->changed.notify_all();
  }
  void close() override {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class DevToolsClientStandIn : public ::testing::Test {
 protected:
  void SetUp() override { client_ = std::make_unique<DevToolsClient>(std::make_unique<FakeTransport>(shared_)); }

  // The browser sends one message.
  void browser_sends(const CdpJson& message) {
    std::lock_guard lock(shared_->mutex);
    shared_->to_client.push_back(message.dump());
    shared_->changed.notify_all();
  }
  // The browser's side closes (the browser died).
  void browser_hangs_up() {
    std::lock_guard lock(shared_->mutex);
    shared_->hung_up = true;
    shared_->changed.notify_all();
  }
  // Every message the client has sent so far.
  std::vector<CdpJson> sent() {
    std::lock_guard lock(shared_->mutex);
    std::vector<CdpJson> out;
    for (const auto& text : shared_->from_client) out.push_back(CdpJson::parse(text));
    return out;
  }
  // A round trip through the reader thread: every message the browser sent before this one has
  // been dispatched once it returns.
  void barrier() {
    auto pending = client_->send("Barrier.sync");
    browser_sends({{"id", pending->id}, {"result", CdpJson::object()}});
    (void)client_->wait(pending, kHangGuard);
  }

  std::shared_ptr<FakeTransport::Shared> shared_ = std::make_shared<FakeTransport::Shared>();
  std::unique_ptr<DevToolsClient> client_;
};

// What a failed wait threw.
struct Failure {
  std::optional<CdpError::Kind> kind;
  std::string what;
};
Failure failure_of(DevToolsClient& client, const DevToolsClient::PendingPtr& pending,
                   std::chrono::milliseconds limit = kHangGuard) {
  try {
    (void)client.wait(pending, limit);
  } catch (const CdpError& e) {
    return {e.kind(), e.what()};
  }
  return {std::nullopt, "no failure"};
}

TEST_F(DevToolsClientStandIn, RepliesReachTheirOwnCommandsInAnyOrder) {
  auto first = client_->send("Target.createTarget", {{"url", "about:blank"}});
  auto second = client_->send("Page.enable", CdpJson::object(), "S1");
  ASSERT_LT(first->id, second->id);
  const std::vector<CdpJson> messages = sent();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0],
            (CdpJson{{"id", first->id}, {"method", "Target.createTarget"}, {"params", {{"url", "about:blank"}}}}));
  EXPECT_EQ(
      messages[1],
      (CdpJson{{"id", second->id}, {"method", "Page.enable"}, {"params", CdpJson::object()}, {"sessionId", "S1"}}));

  // An event and a reply nobody waits for come in between; neither disturbs the two commands.
  browser_sends({{"id", second->id}, {"result", {{"n", 2}}}});
  browser_sends({{"method", "Page.loadEventFired"}, {"params", {{"id", first->id}}}});
  browser_sends({{"id", 9999}, {"result", {{"n", 0}}}});
  browser_sends({{"id", first->id}, {"result", {{"targetId", "T"}}}});
  EXPECT_EQ(client_->wait(first, kHangGuard), (CdpJson{{"targetId", "T"}}));
  EXPECT_EQ(client_->wait(second, kHangGuard), (CdpJson{{"n", 2}}));
}

TEST_F(DevToolsClientStandIn, ErrorRepliesFailTheirCommand) {
  struct Case {
    CdpJson error;
    std::string what;
  };
  const std::vector<Case> cases = {
      {{{"code", -32000}, {"message", "No target with given id"}, {"data", "T9"}},
       "Target.attachToTarget: No target with given id: T9"},
      {{{"code", -32601}, {"message", "'Nope' wasn't found"}}, "Target.attachToTarget: 'Nope' wasn't found"},
      {CdpJson::object(), "Target.attachToTarget: Protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pending = client_->send("Target.attachToTarget");
    browser_sends({{"id", pending->id}, {"error", c.error}});
    const Failure f = failure_of(*client_, pending);
    EXPECT_EQ(f.kind, CdpError::Kind::kReply);
    EXPECT_EQ(f.what, c.what);
  }
  // The connection stays usable.
  auto ok = client_->send("Browser.getVersion");
  browser_sends({{"id", ok->id}, {"result", {{"product", "x"}}}});
  EXPECT_EQ(client_->wait(ok, kHangGuard)["product"], "x");
}

TEST_F(DevToolsClientStandIn, EachCommandHasItsOwnTimeOut) {
  auto slow = client_->send("Page.navigate");
  auto quick = client_->send("Page.enable");
  // No reply for the first: its own short limit ends it; the second still gets its reply.
  const Failure f = failure_of(*client_, slow, 50ms);
  EXPECT_EQ(f.kind, CdpError::Kind::kTimeout);
  EXPECT_EQ(f.what, "Page.navigate timed out after 50 ms.");
  browser_sends({{"id", quick->id}, {"result", {{"ok", true}}}});
  EXPECT_EQ(client_->wait(quick, kHangGuard), (CdpJson{{"ok", true}}));

  // A reply that comes after its waiter gave up is dropped, and the client carries on.
  browser_sends({{"id", slow->id}, {"result", {{"late", true}}}});
  barrier();
  EXPECT_FALSE(client_->disconnected());
}

TEST_F(DevToolsClientStandIn, BrowserGoingAwayFailsEveryWaitingCommand) {
  std::atomic<int> disconnects{0};
  client_->subscribe(DevToolsClient::kDisconnectedEvent, "", [&](const CdpJson&) { ++disconnects; });
  std::vector<std::future<Failure>> waiters;
  for (const char* method : {"Page.navigate", "Runtime.evaluate", "Page.captureScreenshot"}) {
    auto pending = client_->send(method);
    waiters.push_back(std::async(std::launch::async, [this, pending] { return failure_of(*client_, pending); }));
  }
  browser_hangs_up();
  const char* methods[] = {"Page.navigate", "Runtime.evaluate", "Page.captureScreenshot"};
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_EQ(waiters[i].wait_for(kHangGuard), std::future_status::ready) << "hang guard: " << methods[i];
    const Failure f = waiters[i].get();
    EXPECT_EQ(f.kind, CdpError::Kind::kDisconnected) << methods[i];
    EXPECT_EQ(f.what, std::string(methods[i]) + ": Browser closed unexpectedly.");
  }
  EXPECT_TRUE(client_->disconnected());
  // A command sent afterwards fails at once, with the same reason.
  const Failure after = failure_of(*client_, client_->send("Browser.close"));
  EXPECT_EQ(after.kind, CdpError::Kind::kDisconnected);
  EXPECT_EQ(after.what, "Browser.close: Browser closed unexpectedly.");
  client_->close();
  EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(DevToolsClientStandIn, CloseFailsWaitingCommandsAndLaterOnes) {
  auto pending = client_->send("Page.navigate");
  client_->close();
  const Failure f = failure_of(*client_, pending);
  EXPECT_EQ(f.kind, CdpError::Kind::kDisconnected);
  EXPECT_TRUE(f.what.starts_with("Page.navigate: Browser ")) << f.what;
  EXPECT_EQ(failure_of(*client_, client_->send("Page.enable")).kind, CdpError::Kind::kDisconnected);
  client_->close();  // twice is harmless
}

TEST_F(DevToolsClientStandIn, EventsReachTheirSubscribersUntilUnsubscribed) {
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto record = [&](const std::string& who) {
    return [&, who](const CdpJson& params) {
      std::lock_guard lock(mutex);
      seen.push_back(who + ":" + params.value("n", std::string("-")));
    };
  };
  const int on_session = client_->subscribe("Page.lifecycleEvent", "S1", record("s1"));
  client_->subscribe("Page.lifecycleEvent", "", record("browser"));
  client_->subscribe("Page.loadEventFired", "S1", record("load"));

  browser_sends({{"method", "Page.lifecycleEvent"}, {"sessionId", "S1"}, {"params", {{"n", "1"}}}});
  browser_sends({{"method", "Page.lifecycleEvent"}, {"sessionId", "S2"}, {"params", {{"n", "2"}}}});
  browser_sends({{"method", "Page.lifecycleEvent"}, {"params", {{"n", "3"}}}});
  browser_sends({{"method", "Page.loadEventFired"}, {"sessionId", "S1"}});
  barrier();
  client_->unsubscribe(on_session);
  client_->unsubscribe(on_session);  // unknown tokens are ignored
  browser_sends({{"method", "Page.lifecycleEvent"}, {"sessionId", "S1"}, {"params", {{"n", "4"}}}});
  browser_sends({{"method", "Page.loadEventFired"}, {"sessionId", "S1"}, {"params", {{"n", "5"}}}});
  barrier();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"s1:1", "browser:3", "load:-", "load:5"}));
}

TEST_F(DevToolsClientStandIn, ReplyHandlersTakeTheirReplyInOrderWithTheEvents) {
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto note = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    seen.push_back(text);
  };
  client_->subscribe("Network.dataReceived", "S1", [&](const CdpJson& p) { note("event " + p.value("n", "")); });
  client_->send("Network.streamResourceContent", {{"requestId", "1"}}, "S1",
                [&](const CdpJson* result, const std::string& error) {
                  note(result != nullptr ? "reply " + result->value("bufferedData", "") : "error " + error);
                });
  client_->send(
      "Network.getResponseBody", {{"requestId", "2"}}, "S1",
      [&](const CdpJson* result, const std::string& error) { note(result != nullptr ? "reply" : "error " + error); });
  const std::vector<CdpJson> commands = sent();
  ASSERT_EQ(commands.size(), 2U);
  browser_sends({{"method", "Network.dataReceived"}, {"sessionId", "S1"}, {"params", {{"n", "a"}}}});
  browser_sends({{"id", commands[0]["id"]}, {"result", {{"bufferedData", "QQ=="}}}});
  browser_sends({{"method", "Network.dataReceived"}, {"sessionId", "S1"}, {"params", {{"n", "b"}}}});
  browser_sends({{"id", commands[1]["id"]}, {"error", {{"code", -32000}, {"message", "No resource"}}}});
  barrier();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"event a", "reply QQ==", "event b",
                                              "error Network.getResponseBody: No resource"}));
    seen.clear();
  }
  // A command still waiting when the browser goes away has its handler called with the failure,
  // and one sent afterwards at once, each exactly once.
  client_->send("Network.getResponseBody", CdpJson::object(), "S1",
                [&](const CdpJson* result, const std::string& error) { note(result ? "reply" : "error " + error); });
  browser_hangs_up();
  client_->close();
  client_->send("IO.read", CdpJson::object(), "S1",
                [&](const CdpJson* result, const std::string& error) { note(result ? "reply" : "error " + error); });
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_TRUE(seen[0].starts_with("error Network.getResponseBody: Browser ")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("error IO.read: Browser ")) << seen[1];
}

TEST_F(DevToolsClientStandIn, UnreadableMessagesAreDropped) {
  auto pending = client_->send("Page.enable");
  {
    std::lock_guard lock(shared_->mutex);
    for (const char* junk : {"", "{", "[1,2]", "null", "{\"id\":\"1\"}", "{\"method\":7}"}) {
      shared_->to_client.emplace_back(junk);
    }
    shared_->changed.notify_all();
  }
  browser_sends({{"id", pending->id}, {"result", {{"ok", 1}}}});
  EXPECT_EQ(client_->wait(pending, kHangGuard), (CdpJson{{"ok", 1}}));
  EXPECT_FALSE(client_->disconnected());
}

}  // namespace standin

}  // namespace
}  // namespace skimrook
