// The DevTools client's framing and routing, over a real pipe and over an in-memory transport.

#include "devtools_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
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
  PipeTransport transport(to_browser[1], from_browser[0]);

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

}  // namespace
}  // namespace skimrook
