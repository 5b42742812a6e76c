// A run shared through Redis as users start it: skimrook-run as the coordinator (--queue) and as
// workers (--worker) against a real redis-server and a loopback site, each process killed,
// stopped or restarted at a bad moment. Whatever happens, every page is recorded once, in crawl
// order, as a run in one process records it; the archive replays and the hash list holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "config_manager.h"
#include "pipeline_harness.h"
#include "redis_client.h"
#include "redis_server.h"
#include "replay_viewer.h"
#include "run_process.h"
#include "run_queue.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::RunOutcome;
using test::RunProcess;

const test::PrivateTmpRoot tmp_root;

// A site of `count` pages: "/" links to the others, and each page holds an image that the browser
// gets only after `wait`, so that every capture lasts a while. The pages are one colour, with no
// text, so that their pictures are the same in every run.
class WaitingSite {
 public:
  WaitingSite(int count, std::chrono::milliseconds wait) {
    auto& s = srv_.server();
    s.Get(R"(/(p\d+)?)", [count](const httplib::Request& req, httplib::Response& res) {
      std::string links;
      if (req.path == "/") {
        for (int i = 1; i < count; ++i) links += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
      }
      res.set_content("<!doctype html><html><head><title>Page " + req.path +
                          "</title></head><body style=\"margin:0;background:#fff\"><div style=\"display:none\">" +
                          links + "</div><div style=\"height:1200px;background:#9ac\"></div>" +
                          "<img style=\"display:none\" src=\"/slow.png?for=" + req.path + "\"></body></html>",
                      "text/html; charset=utf-8");
    });
    s.Get("/slow.png", [wait](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(wait);
      res.set_content("", "image/png");
    });
    srv_.start();
  }
  [[nodiscard]] std::string url(const std::string& path) const { return srv_.url(path); }

 private:
  test::LocalServer srv_;
};

// A shared folder, a configuration and a Redis server, with the processes of one shared run.
struct SharedRun {
  test::TempDir dir;
  fs::path work = dir / "work";
  fs::path out = dir / "work" / "out";
  fs::path config = dir / "config.json";
  test::RedisServer redis;

  explicit SharedRun(long long lease_ms) {
    fs::create_directories(out);
    Json cfg = test::test_config();
    cfg["queue"] = Json{{"lease_ms", lease_ms}};
    save_config(cfg, config);
  }
  [[nodiscard]] std::vector<std::string> coordinator_args(const WaitingSite& site, int pages) const {
    return {"--config",       config.string(), "--no-tor", "--url",       site.url("/"),
            "--follow-links", "--max-depth",   "1",        "--max-pages", std::to_string(pages),
            "--out",          "out",           "--queue",  redis.url()};
  }
  [[nodiscard]] std::unique_ptr<RunProcess> worker(const std::string& name) const {
    const fs::path cwd = dir / name;
    fs::create_directories(cwd);
    return std::make_unique<RunProcess>(
        cwd, std::vector<std::string>{"--config", config.string(), "--worker", redis.url(), "--out", out.string(),
                                      "--exit-when-idle"});
  }
  [[nodiscard]] fs::path journal() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out / "logs", ec)) {
      if (entry.path().extension() == ".journal") return entry.path();
    }
    return {};
  }
  [[nodiscard]] int finished_pages() const {
    const fs::path path = journal();
    return path.empty() ? 0 : test::journal_lines(path, "page");
  }
};

// The run captured by one process (four captures side by side, as it records the same), for the
// outcome a shared run must match.
RunOutcome one_process_outcome(const WaitingSite& site, int pages) {
  const test::TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  Json cfg = test::test_config();
  cfg["browser"]["parallel_captures"] = 4;
  save_config(cfg, dir / "config.json");
  RunProcess run(work, {"--config", (dir / "config.json").string(), "--no-tor", "--url", site.url("/"),
                        "--follow-links", "--max-depth", "1", "--max-pages", std::to_string(pages), "--out", "out"});
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  return test::outcome_of(test::announced_log(run));
}

// How many lines of `text` begin, after their clock, with `start`.
int lines_starting(const std::string& text, const std::string& start) {
  int count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto clock = line.find("] ");
    if (clock != std::string::npos && line.compare(clock + 2, start.size(), start) == 0) ++count;
  }
  return count;
}

// What must hold of every shared run that ended: the record as one process would leave it, each
// page finished once and in order in the journal, the hash list, and nothing of the run left in
// Redis or among the files.
void expect_whole_run(const SharedRun& shared, const fs::path& log, const RunOutcome& whole, int pages) {
  const RunOutcome outcome = test::outcome_of(log);
  EXPECT_EQ(outcome.pages, whole.pages);
  EXPECT_EQ(outcome.records, whole.records);
  std::vector<long long> numbers;
  std::istringstream in(read_text(fs::path(log).replace_extension(".journal")));
  for (std::string line; std::getline(in, line);) {
    const Json parsed = parse_json(line);
    if (parsed["journal"] == "page") numbers.push_back(parsed["number"].get<long long>());
  }
  std::vector<long long> in_order(static_cast<std::size_t>(pages));
  for (int i = 0; i < pages; ++i) in_order[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(numbers, in_order);
  (void)test::expect_kept_and_hashed(shared.out, log.stem().string().substr(4), {});
  for (const fs::path& file : test::files_under(shared.out)) {
    EXPECT_FALSE(file.filename().string().starts_with(".queue-")) << file;
    EXPECT_FALSE(file.filename().string().starts_with(".skimrook-queue-")) << file;
  }
  RedisClient client(parse_redis_url(shared.redis.url()).value(), std::nullopt, std::chrono::seconds(5));
  EXPECT_TRUE(client.command({"KEYS", "skimrook:run:*"}).items.empty());
  EXPECT_EQ(client.command({"SCARD", kQueueRunsKey}).integer, 0);
}

TEST(SharedRun, CoordinatorAndWorkersRecordEveryPageOnceAsOneProcessWouldEvenAfterAStop) {
  constexpr int kPages = 8;
  const WaitingSite site(kPages, std::chrono::milliseconds(800));
  const RunOutcome whole = one_process_outcome(site, kPages);
  ASSERT_EQ(whole.pages.size(), static_cast<std::size_t>(kPages));

  enum class Break { kNone, kStopped, kRedisLost };
  struct Case {
    const char* name;
    Break what;
  };
  const Case cases[] = {
      {"without a break", Break::kNone},
      {"stopped by SIGINT, then resumed", Break::kStopped},
      // Redis killed and started again without its data: the coordinator puts the run back.
      {"Redis lost the run", Break::kRedisLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRun shared(5000);
    // Workers may start before their coordinator: they wait for a run.
    std::vector<std::unique_ptr<RunProcess>> workers;
    workers.push_back(shared.worker("w1"));
    workers.push_back(shared.worker("w2"));
    auto coordinator = std::make_unique<RunProcess>(shared.work, shared.coordinator_args(site, kPages));
    std::string handed_in;
    fs::path log;
    if (c.what != Break::kNone) {
      ASSERT_TRUE(test::wait_until([&] { return shared.finished_pages() >= 2; }, std::chrono::minutes(2)))
          << coordinator->err();
    }
    if (c.what == Break::kRedisLost) {
      shared.redis.kill();
      for (const auto& entry : fs::directory_iterator(shared.redis.dir())) fs::remove_all(entry.path());
      shared.redis.start();
    }
    if (c.what == Break::kStopped) {
      coordinator->signal(SIGINT);
      ASSERT_EQ(coordinator->wait(), std::optional<int>(130)) << coordinator->err();
      // The run is over for the workers: they end idle.
      for (auto& worker : workers) {
        EXPECT_EQ(worker->wait(), std::optional<int>(0)) << worker->err();
        handed_in += worker->err();
      }
      log = fs::path(shared.journal()).replace_extension(".json");
      ASSERT_LT(shared.finished_pages(), kPages);
      workers.clear();
      workers.push_back(shared.worker("w3"));
      coordinator = std::make_unique<RunProcess>(
          shared.work, std::vector<std::string>{"--config", shared.config.string(), "--queue", shared.redis.url(),
                                                "--resume", log.string()});
    }
    ASSERT_EQ(coordinator->wait(), std::optional<int>(0)) << coordinator->err();
    for (auto& worker : workers) {
      EXPECT_EQ(worker->wait(), std::optional<int>(0)) << worker->err();
      handed_in += worker->err();
    }
    handed_in += coordinator->err();
    if (log.empty()) log = test::announced_log(*coordinator);
    expect_whole_run(shared, log, whole, kPages);
    if (c.what == Break::kNone) {
      // Nothing was captured twice.
      EXPECT_EQ(lines_starting(handed_in, "Handed in page "), kPages) << handed_in;
    }
    if (c.what == Break::kRedisLost) {
      EXPECT_NE(coordinator->err().find("its pages are queued again."), std::string::npos) << coordinator->err();
    }
  }
}

TEST(SharedRun, KilledWorkerKilledCoordinatorAndRestartedRedisLoseNothingAndRecordNothingTwice) {
  constexpr int kPages = 30;
  const WaitingSite site(kPages, std::chrono::milliseconds(2000));
  const RunOutcome whole = one_process_outcome(site, kPages);
  ASSERT_EQ(whole.pages.size(), static_cast<std::size_t>(kPages));

  SharedRun shared(3000);
  std::vector<std::unique_ptr<RunProcess>> workers;
  for (const char* name : {"w1", "w2", "w3"}) workers.push_back(shared.worker(name));
  auto coordinator = std::make_unique<RunProcess>(shared.work, shared.coordinator_args(site, kPages));

  // A worker killed in the middle of a page: its lease runs out and another machine takes the page.
  ASSERT_TRUE(test::wait_until(
      [&] { return shared.finished_pages() >= 3 && test::capture_child_of(workers[0]->pid()).has_value(); },
      std::chrono::minutes(2), std::chrono::milliseconds(10)))
      << coordinator->err();
  workers[0]->signal(SIGKILL);
  EXPECT_EQ(workers[0]->wait(), std::optional<int>(128 + SIGKILL));

  // The coordinator killed, Redis restarted while it is away, and the run resumed.
  ASSERT_TRUE(test::wait_until([&] { return shared.finished_pages() >= 10; }, std::chrono::minutes(2)))
      << coordinator->err();
  coordinator->signal(SIGKILL);
  EXPECT_EQ(coordinator->wait(), std::optional<int>(128 + SIGKILL));
  const fs::path log = fs::path(shared.journal()).replace_extension(".json");
  ASSERT_LT(shared.finished_pages(), kPages);
  shared.redis.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shared.redis.start();
  RunProcess resumed(shared.work,
                     {"--config", shared.config.string(), "--queue", shared.redis.url(), "--resume", log.string()});
  ASSERT_EQ(resumed.wait(std::chrono::minutes(4)), std::optional<int>(0)) << resumed.err();
  for (std::size_t i = 1; i < workers.size(); ++i) {
    EXPECT_EQ(workers[i]->wait(), std::optional<int>(0)) << workers[i]->err();
    // Each worker saw Redis go away and come back.
    EXPECT_NE(workers[i]->err().find("answers again."), std::string::npos) << workers[i]->err();
  }
  expect_whole_run(shared, log, whole, kPages);

  // The archive replays: a page captured after the breaks is shown by a real viewer.
  const std::string run_id = log.stem().string().substr(4);
  test::ReplayViewer viewer(shared.out / "archives" / ("run_" + run_id + ".wacz"));
  const std::string late = site.url("/p" + std::to_string(kPages - 1));
  const std::optional<test::ReplayedPage> shown = viewer.open(late, "Page /p" + std::to_string(kPages - 1));
  ASSERT_TRUE(shown.has_value()) << "the viewer never showed " << late;
}

}  // namespace
}  // namespace skimrook
