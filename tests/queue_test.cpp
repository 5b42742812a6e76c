// The pieces of a run shared through Redis: the forms its pages and results take in Redis, and a
// machine's captures serving a run put into a real redis-server by hand: a page taken through
// Tor, a page handed back by a machine without a working Tor proxy until it is given up, and a
// page whose lease its first holder let run out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "pipeline_harness.h"
#include "queue_capture.h"
#include "redis_client.h"
#include "redis_server.h"
#include "run_queue.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;

const test::PrivateTmpRoot tmp_root;

TEST(QueueForms, PagesResultsAndTheRunReadBackAsWritten) {
  RunAbout about;
  about.run_id = "2027-01-04_120000";
  about.browser = Json{{"headless", true}, {"timeout_ms", 9000}};
  about.tor = true;
  about.rotate = true;
  about.stream_tag = "skimrook-0011223344556677";
  about.archive = true;
  about.max_response_bytes = 1000;
  about.max_page_bytes = 5000;
  about.screenshots = "screenshots";
  about.archives = "archives";
  about.lease_ms = 4000;
  about.host_captures = 2;
  const RunAbout back = run_about_from_json(to_json(about)).value();
  EXPECT_EQ(to_json(back), to_json(about));
  for (const char* broken : {R"([])", R"({"screenshots": "s"})", R"({"run_id": "r"})",
                             R"({"run_id": "r", "screenshots": "s", "lease_ms": 10})",
                             R"({"run_id": "r", "screenshots": "s", "host_captures": 0})"}) {
    EXPECT_FALSE(run_about_from_json(parse_json(broken)).ok()) << broken;
  }

  const auto as_reply = [](const std::vector<std::string>& fields) {
    RedisReply reply;
    reply.kind = RedisReply::Kind::kArray;
    for (const std::string& field : fields) reply.items.push_back(RedisReply{RedisReply::Kind::kString, 0, field, {}});
    return reply;
  };
  const QueuedPage page{12, "http://example.com:8080/a b?c", 3, "example.com", "012_example.com.png"};
  const std::optional<QueuedPage> page_back = queued_page_from_fields(as_reply(queued_page_fields(page)));
  ASSERT_TRUE(page_back);
  EXPECT_EQ(page_back->number, 12);
  EXPECT_EQ(page_back->url, page.url);
  EXPECT_EQ(page_back->depth, 3);
  EXPECT_EQ(page_back->host, "example.com");
  EXPECT_EQ(page_back->name, page.name);
  EXPECT_FALSE(queued_page_from_fields(as_reply({"number", "0", "url", "u", "depth", "0", "name", "n"})));
  EXPECT_FALSE(queued_page_from_fields(as_reply({"number", "2", "url", "u", "depth", "0"})));

  QueueResult result;
  result.number = 7;
  result.consumer = "worker0-host-12-abcd";
  result.delivery = 2;
  result.page = make_page_result("http://example.com/", "screenshots/007_example.com.png");
  result.page.status = PageStatus::success;
  result.notes = {"a note"};
  result.png = "screenshots/.queue-r-7-w-2.png";
  result.warc = "archives/.queue-r-7-w-2.warc";
  const std::optional<QueueResult> result_back = queue_result_from_fields(as_reply(queue_result_fields(result)));
  ASSERT_TRUE(result_back);
  EXPECT_EQ(result_back->number, 7);
  EXPECT_EQ(result_back->consumer, result.consumer);
  EXPECT_EQ(result_back->delivery, 2);
  EXPECT_EQ(to_json(result_back->page), to_json(result.page));
  EXPECT_EQ(result_back->notes, result.notes);
  EXPECT_EQ(result_back->png, result.png);
  EXPECT_EQ(result_back->warc, result.warc);
  EXPECT_FALSE(result_back->abandoned);

  const struct {
    const char* url;
    const char* host;
  } hosts[] = {
      {"http://Example.COM/a", "example.com"},
      {"https://user:pw@example.com:8443/", "example.com"},
      {"http://[::1]:8080/x", "[::1]"},
      {"http://127.0.0.1:18601/", "127.0.0.1"},
      {"mailto:someone", ""},
  };
  for (const auto& c : hosts) EXPECT_EQ(queue_host(c.url), c.host) << c.url;

  const QueueRun run{"2027-01-04_120000", "00ff00ff00ff00ff"};
  EXPECT_EQ(QueueRun::from_member(run.member()), std::optional<QueueRun>(run));
  EXPECT_FALSE(QueueRun::from_member("no-colon"));
  EXPECT_EQ(run.key("pages"), "skimrook:run:2027-01-04_120000:00ff00ff00ff00ff:pages");
  const std::string name = queue_file_name(run.run_id, 3, "worker0-h-1-ab", 2, 7, ".png");
  EXPECT_EQ(name, ".queue-2027-01-04_120000-3-worker0-h-1-ab-2-7.png");
  EXPECT_TRUE(is_queue_file_of(name, run.run_id));
  EXPECT_FALSE(is_queue_file_of(name, "2027-01-04_120001"));
}

// A site of one page, which counts the requests of browsers.
class OnePageSite {
 public:
  OnePageSite() {
    srv_.server().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      if (test::from_browser(req)) ++browser_requests_;
      res.set_content("<!doctype html><title>One</title><body style=\"background:#9ac\">one</body>",
                      "text/html; charset=utf-8");
    });
    srv_.start();
  }
  [[nodiscard]] std::string url() const { return srv_.url("/"); }
  [[nodiscard]] int browser_requests() const { return browser_requests_.load(); }

 private:
  std::atomic<int> browser_requests_{0};
  test::LocalServer srv_;
};

// A run of one page put into Redis as a coordinator would, with its folders and marker in `base`.
QueueRun publish_one_page(RedisClient& redis, const fs::path& base, const std::string& url, bool tor,
                          long long lease_ms) {
  const QueueRun run{"2027-01-04_120000", new_queue_token()};
  fs::create_directories(base / "screenshots");
  fs::create_directories(base / "archives");
  write_queue_marker(base, run);
  RunAbout about;
  about.run_id = run.run_id;
  about.browser = test::test_config()["browser"];
  about.tor = tor;
  about.archive = true;
  about.max_response_bytes = 1 << 20;
  about.max_page_bytes = 1 << 22;
  about.screenshots = "screenshots";
  about.archives = "archives";
  about.lease_ms = lease_ms;
  (void)redis.command({"SET", run.key("about"), to_json(about).dump()});
  for (const char* part : {"pages", "again"}) {
    (void)redis.command({"XGROUP", "CREATE", run.key(part), kQueueGroup, "0", "MKSTREAM"});
  }
  std::vector<std::string> add{"XADD", run.key("pages"), "1-0"};
  for (const std::string& field : queued_page_fields(QueuedPage{1, url, 0, queue_host(url), "001_page.png"})) {
    add.push_back(field);
  }
  (void)redis.command(add);
  (void)redis.command({"SET", run.key("complete"), "1"});
  (void)redis.command({"SADD", kQueueRunsKey, run.member()});
  return run;
}

// The results handed in for `run` so far.
std::vector<QueueResult> results_of(RedisClient& redis, const QueueRun& run) {
  std::vector<QueueResult> out;
  const RedisReply entries = redis.command({"XRANGE", run.key("results"), "-", "+"});
  for (const RedisReply& entry : entries.items) {
    if (std::optional<QueueResult> result = queue_result_from_fields(entry.items[1])) out.push_back(*result);
  }
  return out;
}

// One machine serving the runs of `redis` from `base` on a thread of its own, its Live Log kept.
class Serving {
 public:
  Serving(const test::RedisServer& redis, const fs::path& base, std::string socks_proxy) {
    service_.address = parse_redis_url(redis.url()).value();
    service_.base = base;
    service_.executable = fs::path(SKIMROOK_BINARY_DIR) / "skimrook";
    service_.tor.socks_proxy = std::move(socks_proxy);
    service_.role = "worker";
    thread_ = std::thread([this] {
      serve_queue(service_, stop_, [this](std::string line) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(line));
      });
    });
  }
  ~Serving() {
    stop_.set();
    thread_.join();
  }
  [[nodiscard]] std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  [[nodiscard]] int lines_starting(const std::string& start) {
    int count = 0;
    for (const std::string& line : log()) count += line.starts_with(start) ? 1 : 0;
    return count;
  }

 private:
  QueueService service_;
  StopFlag stop_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::thread thread_;
};

TEST(QueueCaptures, APageThroughTorIsCapturedOnlyThroughAWorkingProxyAndElseHandedBackUntilGivenUp) {
  const test::Microsocks socks;
  const test::ClosedPort closed;
  struct Case {
    const char* name;
    std::string proxy;
    bool captured;
  };
  const Case cases[] = {
      {"a working proxy", socks.url(), true},
      {"no proxy answers", "socks5://127.0.0.1:" + std::to_string(closed.port()), false},
      {"no proxy is set", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RedisServer redis;
    const test::TempDir dir;
    const OnePageSite site;
    RedisClient client(parse_redis_url(redis.url()).value(), std::nullopt, std::chrono::seconds(5));
    const QueueRun run = publish_one_page(client, dir.path(), site.url(), true, 1000);
    Serving serving(redis, dir.path(), c.proxy);
    ASSERT_TRUE(test::wait_until([&] { return !results_of(client, run).empty(); }, std::chrono::seconds(60)));
    const std::vector<QueueResult> results = results_of(client, run);
    ASSERT_EQ(results.size(), 1U);
    const QueueResult& result = results[0];
    EXPECT_EQ(result.number, 1);
    if (c.captured) {
      EXPECT_FALSE(result.abandoned);
      EXPECT_EQ(result.delivery, 1);
      EXPECT_EQ(result.page.status, PageStatus::success) << result.page.error.value_or("");
      EXPECT_EQ(result.page.screenshot, "screenshots/001_page.png");
      EXPECT_TRUE(fs::is_regular_file(dir.path() / result.png)) << result.png;
      EXPECT_TRUE(fs::is_regular_file(dir.path() / result.warc)) << result.warc;
      EXPECT_GE(site.browser_requests(), 1);
      EXPECT_EQ(serving.lines_starting("Handed back"), 0);
    } else {
      // Handed back at each of its three deliveries, then given up at the fourth: never captured.
      EXPECT_TRUE(result.abandoned);
      EXPECT_EQ(result.delivery, kMostDeliveries + 1);
      EXPECT_EQ(result.page.status, PageStatus::error);
      EXPECT_TRUE(result.page.error.value_or("").starts_with("Abandoned after 3 attempts: no working Tor proxy at "))
          << result.page.error.value_or("");
      EXPECT_TRUE(result.png.empty());
      EXPECT_TRUE(result.warc.empty());
      EXPECT_EQ(site.browser_requests(), 0);
      EXPECT_EQ(serving.lines_starting("Handed back page 1 (" + site.url() + "): no working Tor proxy at "), 3);
      EXPECT_TRUE(test::files_under(dir.path() / "screenshots").empty());
      EXPECT_TRUE(test::files_under(dir.path() / "archives").empty());
    }
    // The page is acknowledged: nothing is pending any more.
    const RedisReply pending = client.command({"XPENDING", run.key("pages"), kQueueGroup});
    EXPECT_EQ(pending.items[0].integer, 0);
  }
}

TEST(QueueCaptures, APageWhoseHolderStoppedRenewingItsLeaseIsTakenOverWhenTheLeaseRunsOut) {
  const test::RedisServer redis;
  const test::TempDir dir;
  const OnePageSite site;
  RedisClient client(parse_redis_url(redis.url()).value(), std::nullopt, std::chrono::seconds(5));
  const QueueRun run = publish_one_page(client, dir.path(), site.url(), false, 1500);
  // A consumer takes the page and dies with it.
  const RedisReply taken =
      client.command({"XREADGROUP", "GROUP", kQueueGroup, "ghost", "COUNT", "1", "STREAMS", run.key("pages"), ">"});
  ASSERT_TRUE(taken.is_array());
  const auto taken_at = std::chrono::steady_clock::now();
  Serving serving(redis, dir.path(), "");
  ASSERT_TRUE(test::wait_until([&] { return !results_of(client, run).empty(); }, std::chrono::seconds(60)));
  const QueueResult result = results_of(client, run).at(0);
  EXPECT_EQ(result.delivery, 2);
  EXPECT_EQ(result.page.status, PageStatus::success) << result.page.error.value_or("");
  EXPECT_NE(result.consumer, "ghost");
  // Not before the lease ran out.
  EXPECT_GE(std::chrono::steady_clock::now() - taken_at, std::chrono::milliseconds(1500));
}

TEST(QueueCaptures, AServerThatRefusesThePasswordEndsTheCapturesWithTheReasonInsteadOfAWait) {
  const test::RedisServer redis("the right one");
  const test::TempDir dir;
  for (const std::optional<std::string>& password :
       {std::optional<std::string>("a wrong one"), std::optional<std::string>()}) {
    QueueService service;
    service.address = parse_redis_url(redis.url()).value();
    service.password = password;
    service.base = dir.path();
    service.role = "worker";
    const StopFlag never;
    try {
      serve_queue(service, never, [](std::string) {});
      ADD_FAILURE() << "served";
    } catch (const RedisRefused& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(password ? "refused the password" : "asks for a password"), std::string::npos) << text;
      EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    }
  }
}

TEST(QueueHostSlots, AtMostTheCapOfOneHostAtOnceAcrossHoldersUntilReleasedOrTheirLeaseRunsOut) {
  const test::RedisServer redis;
  const StopFlag never;
  QueueLink link(parse_redis_url(redis.url()).value(), std::nullopt, never, nullptr);
  const QueueRun run{"2027-01-04_120000", new_queue_token()};
  (void)link.call({"SET", run.key("about"), "{}"});
  const long long lease_ms = 1500;
  EXPECT_TRUE(take_host_slot(link, run, "a.example", "one", lease_ms, 2));
  EXPECT_TRUE(take_host_slot(link, run, "a.example", "two", lease_ms, 2));
  EXPECT_FALSE(take_host_slot(link, run, "a.example", "three", lease_ms, 2));
  // Another host has slots of its own; a holder renews its own slot however full the host is.
  EXPECT_TRUE(take_host_slot(link, run, "b.example", "three", lease_ms, 2));
  EXPECT_TRUE(take_host_slot(link, run, "a.example", "one", lease_ms, 2));
  release_host_slot(link, run, "a.example", "two");
  EXPECT_TRUE(take_host_slot(link, run, "a.example", "three", lease_ms, 2));
  EXPECT_FALSE(take_host_slot(link, run, "a.example", "four", lease_ms, 2));
  // Holders that stop renewing lose their slots when their leases run out.
  ASSERT_TRUE(test::wait_until([&] { return take_host_slot(link, run, "a.example", "four", lease_ms, 2); },
                               std::chrono::seconds(10), std::chrono::milliseconds(100)));
  // Once the run is off Redis its hosts are capped no more, and their keys are not made again.
  (void)link.call({"DEL", run.key("about"), run.key("host:a.example")});
  EXPECT_TRUE(take_host_slot(link, run, "a.example", "five", lease_ms, 1));
  EXPECT_EQ(link.call({"EXISTS", run.key("host:a.example")}).integer, 0);
}

}  // namespace
}  // namespace skimrook
