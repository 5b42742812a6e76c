// The capture child and its supervisor, with the real program as the child and the real Chromium.

#include "capture_process.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "browser_process.h"
#include "capture_test_support.h"
#include "record_printing.h"
#include "recording_proxy.h"

namespace skimrook {
namespace {

using namespace skimrook::test;
using Clock = std::chrono::steady_clock;

PrivateTmpRoot tmp_root;

const std::filesystem::path PROGRAM = SKIMROOK_BINARY_DIR "/skimrook";
const std::filesystem::path SIGTERM_IGNORER = SKIMROOK_BINARY_DIR "/tests/sigterm_ignorer";

// Hang guard for a stop that ends within about two seconds.
constexpr auto kHangGuard = std::chrono::seconds(30);

// True once process `pid` runs the SIGTERM ignorer and has set SIGTERM to be ignored (its
// SigIgn mask in /proc), false if that does not happen within the hang guard.
bool wait_until_ignores_sigterm(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const auto end = Clock::now() + kHangGuard;
  while (Clock::now() < end) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    const std::string status = read_text(base + "/status");
    const auto at = status.find("SigIgn:\t");
    if (!ec && exe == SIGTERM_IGNORER && at != std::string::npos) {
      const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
      if ((mask & (1ULL << (SIGTERM - 1))) != 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True once capture child `pid`, started ahead of its page, is asleep in the read that waits for
// its page: its main thread blocked in recvfrom, the call with which it reads its channel and
// nothing else. /proc/<pid>/syscall names the call the main thread is blocked in ("running" while
// it runs). Call it only once start_capture_ahead has returned: the first part of the request is in
// the channel by then, so a child still reading that part is woken at once and never seen asleep in
// the call. False if that does not happen within the hang guard.
bool wait_until_waiting_for_its_page(pid_t pid) {
  const std::string blocked_in_recv = std::to_string(SYS_recvfrom) + " ";
  const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
  return wait_until([&] { return read_text(syscall_file).starts_with(blocked_in_recv); }, kHangGuard,
                    std::chrono::milliseconds(5));
}

class CaptureProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    cfg_.settle_delay_ms = 0;
    cfg_.timeout_ms = 60000;
  }

  void TearDown() override {
    server_.stop();
    expect_nothing_left_in(tmp_root.path());
  }

  // Runs capture_with_stop on its own thread (as the worker would).
  std::future<PageResult> capture_async(const std::filesystem::path& executable, const std::string& url) {
    return std::async(std::launch::async, [this, executable, url] {
      return capture_with_stop(executable, url, (dir_ / "page.png").string(), std::nullopt, cfg_, stop_, active_);
    });
  }

  // The fixture server's `path` captured into the usual PNG, by the child started ahead when it can.
  PageResult capture_ahead(std::unique_ptr<CaptureAhead> ahead, const std::string& path) {
    return capture_with_stop(PROGRAM, server_.url(path), (dir_ / "page.png").string(), std::nullopt, cfg_, stop_,
                             active_, {}, nullptr, std::move(ahead));
  }

  // The child, once the supervisor has published it.
  std::shared_ptr<CaptureChild> published_child() {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      if (auto child = active_.get(); child && child->pid() > 0) return child;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

  CaptureTestServer server_;
  TempDir dir_;
  BrowserOptions cfg_;
  StopFlag stop_;
  SharedSlot<CaptureChild> active_;
};

// The reply carries the page's record and the verdict on its completeness.
TEST_F(CaptureProcessTest, ChildCapturesThePageAndReplies) {
  std::optional<PageCompleteness> completeness;
  const PageResult r = capture_with_stop(PROGRAM, server_.url("/short"), (dir_ / "page.png").string(), std::nullopt,
                                         cfg_, stop_, active_, {}, nullptr, nullptr, nullptr, &completeness);
  EXPECT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.title, "Short page");
  EXPECT_EQ(r.page_height, 900);
  EXPECT_EQ(png_size(dir_ / "page.png").height, 900U);
  EXPECT_EQ(active_.get(), nullptr);
  ASSERT_TRUE(completeness.has_value());
  EXPECT_TRUE(completeness->complete()) << dump_json(to_json(*completeness));
  EXPECT_EQ(completeness->http_status, 200);
  EXPECT_EQ(completeness->height_before, 900);
}

// The child's browser reaches the page through the SOCKS5 proxy it is given, by the page's host
// name (the proxy resolves it), with the credentials in the proxy's address when there are any;
// with the proxy gone the capture fails and nothing reaches the site directly.
TEST_F(CaptureProcessTest, ChildGoesThroughTheProxy) {
  RecordingProxy proxy({.hosts = {{"page.skim.test", "127.0.0.1"}}});
  const std::string url = "http://page.skim.test:" + std::to_string(server_.port()) + "/short";
  const std::string bare = proxy.url().substr(std::string("socks5://").size());
  const std::string target = "page.skim.test:" + std::to_string(server_.port());
  struct Case {
    std::string proxy_url;
    std::string username;
  };
  for (const Case& c : {Case{proxy.url(), ""}, Case{"socks5://run-7-page-2:pw@" + bare, "run-7-page-2"}}) {
    SCOPED_TRACE(c.proxy_url);
    proxy.clear();
    const PageResult r =
        capture_with_stop(PROGRAM, url, (dir_ / "page.png").string(), c.proxy_url, cfg_, stop_, active_);
    EXPECT_EQ(r.status, PageStatus::success) << r;
    EXPECT_EQ(r.title, "Short page");
    EXPECT_EQ(proxy.targets(), std::set<std::string>{target});
    for (const auto& req : proxy.requests()) EXPECT_EQ(req.username, c.username) << req.host;
  }
  EXPECT_EQ(server_.clients(), std::set<std::string>{"127.0.0.2"}) << "a request went around the proxy";
  server_.forget_clients();
  const std::string closed = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  proxy.stop();
  // By address, so that a browser going around the proxy would reach the site.
  const PageResult r =
      capture_with_stop(PROGRAM, server_.url("/short"), (dir_ / "page.png").string(), closed, cfg_, stop_, active_);
  EXPECT_EQ(r.status, PageStatus::error) << r;
  EXPECT_TRUE(server_.clients().empty()) << "the page was reached without the proxy";
}

TEST_F(CaptureProcessTest, PageErrorsComeBackAsResults) {
  cfg_.timeout_ms = 1000;
  const PageResult r = capture_with_stop(PROGRAM, server_.url("/never"), (dir_ / "page.png").string(), std::nullopt,
                                         cfg_, stop_, active_);
  EXPECT_EQ(r.status, PageStatus::error);
  EXPECT_TRUE(contains(r.error.value_or(""), "timed out")) << r;
}

// A browser setting that cannot be read crosses to the child with its reason and fails the step
// that uses it there: a step of the capture fails the page, a launch setting the whole capture,
// in a fresh child and in one started ahead alike.
TEST_F(CaptureProcessTest, SettingsThatCannotBeReadFailTheStepThatUsesThem) {
  BrowserOptions page_step = cfg_;
  page_step.settle_delay_ms = parse_browser_options(Json{{"settle_delay_ms", "soon"}}).settle_delay_ms;
  const PageResult r = capture_with_stop(PROGRAM, server_.url("/short"), (dir_ / "page.png").string(), std::nullopt,
                                         page_step, stop_, active_);
  EXPECT_EQ(r.status, PageStatus::error);
  EXPECT_EQ(r.error.value_or(""), "Browser setting settle_delay_ms is not a whole number: soon") << r;

  BrowserOptions launch = cfg_;
  launch.device_scale_factor = parse_browser_options(Json{{"device_scale_factor", "big"}}).device_scale_factor;
  for (const bool started_ahead : {false, true}) {
    SCOPED_TRACE(started_ahead ? "started ahead" : "fresh child");
    SharedSlot<CaptureChild> ahead_slot;
    std::unique_ptr<CaptureAhead> ahead;
    if (started_ahead) ahead = start_capture_ahead(PROGRAM, std::nullopt, launch, ahead_slot);
    try {
      (void)capture_with_stop(PROGRAM, server_.url("/short"), (dir_ / "page.png").string(), std::nullopt, launch, stop_,
                              active_, {}, nullptr, std::move(ahead));
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Browser setting device_scale_factor is not a number: big");
    }
  }
}

TEST_F(CaptureProcessTest, MissingBrowserIsAFailureReply) {
  setenv("SKIMROOK_CHROMIUM", "/nonexistent/chromium", 1);
  try {
    (void)capture_with_stop(PROGRAM, server_.url("/short"), (dir_ / "page.png").string(), std::nullopt, cfg_, stop_,
                            active_);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Chromium not found at /nonexistent/chromium.");
  }
  unsetenv("SKIMROOK_CHROMIUM");
}

TEST_F(CaptureProcessTest, ChildThatEndsWithoutAReply) {
  struct Case {
    std::filesystem::path program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/bin/true", "Screenshot process finished without returning a result."},
      {"/bin/false", "Screenshot process exited with code 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    try {
      (void)capture_with_stop(c.program, server_.url("/short"), (dir_ / "page.png").string(), std::nullopt, cfg_, stop_,
                              active_);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(CaptureProcessTest, ChildKilledFromOutside) {
  auto future = capture_async(PROGRAM, server_.url("/never"));
  auto child = published_child();
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(server_.wait_for_hang_request());  // the browser is up and loading
  ::kill(child->pid(), SIGKILL);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    (void)future.get();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Screenshot process exited with code -9.");
  }
  EXPECT_EQ(child->exit_code(), -9);
}

TEST_F(CaptureProcessTest, StopEndsTheChildAndItsBrowser) {
  // Stops at different moments: as soon as the child is published (before its browser starts),
  // once its browser's process exists (while the browser starts), and during navigation.
  enum class Moment { kPublished, kBrowserStarted, kNavigating };
  struct Case {
    const char* name;
    Moment moment;
  };
  for (const Case& c : {Case{"child published", Moment::kPublished}, Case{"browser started", Moment::kBrowserStarted},
                        Case{"navigating", Moment::kNavigating}}) {
    SCOPED_TRACE(c.name);
    server_.forget_hang_request();
    stop_.clear();
    auto future = capture_async(PROGRAM, server_.url("/never"));
    auto child = published_child();
    ASSERT_NE(child, nullptr);
    if (c.moment == Moment::kBrowserStarted) {
      // The browser's command line names its profile, which is below this program's temporary
      // root; the child's own command line does not.
      ASSERT_TRUE(wait_until([] { return !processes_mentioning(tmp_root.path().string()).empty(); }, kHangGuard,
                             std::chrono::milliseconds(5)))
          << "hang guard: the child's browser never started";
    } else if (c.moment == Moment::kNavigating) {
      ASSERT_TRUE(server_.wait_for_hang_request());
    }
    stop_.set();
    // The page's own time-out is a minute away, so only the stop can end the capture sooner.
    ASSERT_EQ(future.wait_for(kHangGuard), std::future_status::ready) << "hang guard: the stop was not honoured";
    const PageResult r = future.get();
    EXPECT_EQ(r, make_stopped_page(server_.url("/never"), (dir_ / "page.png").string()));
    EXPECT_EQ(r.status, PageStatus::stopped);
    EXPECT_EQ(active_.get(), nullptr);
    EXPECT_TRUE(child->exit_code().has_value());
    EXPECT_TRUE(wait_until_no_process_mentions(tmp_root.path().string()).empty());
  }
}

// The capture child's end begins with kill_all_browsers(), on its signal thread, while its main
// thread may be launching the browser. From then on no browser starts in that process, and the
// launch leaves no profile behind: a browser started then would escape the kill and write into
// the folder that the ending child removes. Run in a process of its own, which ends with it.
TEST(CaptureProcessDeathTest, NoBrowserStartsOnceTheChildsEndHasBegun) {
  EXPECT_EXIT(
      {
        kill_all_browsers();
        try {
          (void)BrowserProcess::launch({});
          std::fprintf(stderr, "a browser started\n");
        } catch (const std::runtime_error& e) {
          std::fprintf(stderr, "%s\n", e.what());
          for (const auto& name : entries_of(tmp_root.path())) {
            if (name.starts_with("skimrook-b-")) std::fprintf(stderr, "left behind: %s\n", name.c_str());
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^Cannot start Chromium: the program is ending\\.\n$");
}

TEST_F(CaptureProcessTest, ChildIgnoringSigtermIsKilled) {
  auto future = capture_async(SIGTERM_IGNORER, server_.url("/short"));
  auto child = published_child();
  ASSERT_NE(child, nullptr);
  // Stop only once the child has really set SIGTERM aside; before that a SIGTERM would end it.
  ASSERT_TRUE(wait_until_ignores_sigterm(child->pid())) << "hang guard: the child never ignored SIGTERM";
  stop_.set();
  ASSERT_EQ(future.wait_for(kHangGuard), std::future_status::ready) << "hang guard: the child was never killed";
  EXPECT_EQ(future.get().status, PageStatus::stopped);
  EXPECT_EQ(child->exit_code(), -9);
}

TEST_F(CaptureProcessTest, EndCaptureChildFromAnotherThreadWhileTheWorkerWatches) {
  // Stop as run control does it: the window thread ends the child itself, then raises the flag
  // after the supervisor has already seen the child end.
  auto future = capture_async(PROGRAM, server_.url("/never"));
  auto child = published_child();
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(server_.wait_for_hang_request());
  stop_.set();
  end_capture_child(*child);
  end_capture_child(*child);  // a second end is harmless: the child has been reaped
  ASSERT_EQ(future.wait_for(kHangGuard), std::future_status::ready) << "hang guard: the stop was not honoured";
  EXPECT_EQ(future.get().status, PageStatus::stopped);
}

// ---- children started ahead of their page ----

// The capture child started ahead in `slot`, once its browser has opened the blank page (a
// renderer of the browser whose profile is in the child's folder runs); null if that does not
// happen within the hang guard.
std::shared_ptr<CaptureChild> wait_for_page_ahead(SharedSlot<CaptureChild>& slot) {
  const auto end = Clock::now() + kHangGuard;
  const std::string marker = std::string(kProfileParentEnv) + "=";
  while (Clock::now() < end) {
    if (auto child = slot.get(); child && child->pid() > 0) {
      const std::string environ = read_text("/proc/" + std::to_string(child->pid()) + "/environ");
      if (const auto at = environ.find(marker); at != std::string::npos) {
        const auto from = at + marker.size();
        const std::string folder = environ.substr(from, environ.find('\0', from) - from) + "/";
        for (const int pid : processes_mentioning(folder)) {
          if (contains(read_text("/proc/" + std::to_string(pid) + "/cmdline"), "--type=renderer")) return child;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// A child started ahead opens its browser before the page is known and captures the page when its
// turn comes, with the same result as a fresh child. The time it waited for its URL is not part of
// elapsed_ms; its start-up is.
TEST_F(CaptureProcessTest, ChildStartedAheadCapturesItsPageAtItsTurn) {
  const auto started = Clock::now();
  SharedSlot<CaptureChild> ahead_slot;
  auto ahead = start_capture_ahead(PROGRAM, std::nullopt, cfg_, ahead_slot);
  const auto child = wait_for_page_ahead(ahead_slot);
  ASSERT_NE(child, nullptr) << "hang guard: the browser started ahead never came up";
  ASSERT_TRUE(wait_until_waiting_for_its_page(child->pid())) << "hang guard: the child never waited for its page";
  ASSERT_TRUE(ahead->alive());
  // The child's page is set up and it only waits for its URL. It is kept waiting for a span the
  // test chooses and measures: this pause is what the test is about, not a wait for an event.
  const auto waiting_since = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waiting_since).count();

  const PageResult r = capture_ahead(std::move(ahead), "/short");
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  EXPECT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.title, "Short page");
  EXPECT_EQ(r.page_height, 900);
  EXPECT_EQ(png_size(dir_ / "page.png").height, 900U);
  EXPECT_EQ(child->exit_code(), 0) << "the child started ahead took the page and ended by itself";
  EXPECT_EQ(ahead_slot.get(), nullptr);
  EXPECT_EQ(active_.get(), nullptr);
  const long long elapsed = r.elapsed_ms.value_or(-1);
  EXPECT_GE(elapsed, 400);  // the scroll's wait at the top
  EXPECT_LE(elapsed, whole_ms - waited_ms) << "the wait for the URL was counted";
}

// A child started ahead that does not suit its page, or has ended by its turn, is ended, and a fresh
// child takes the page as it would without one.
TEST_F(CaptureProcessTest, ChildStartedAheadThatDoesNotSuitItsPageIsReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> ahead_proxy;  // the proxy the child is started ahead with
    BrowserOptions ahead_cfg;
    bool ended;  // the child is ended (as Stop ends it) before its turn
  };
  BrowserOptions other_cfg = cfg_;
  other_cfg.min_height = 1200;
  const std::vector<Case> cases = {
      {"another proxy", std::string("socks5://127.0.0.1:9"), cfg_, false},
      {"other browser settings", std::nullopt, other_cfg, false},
      {"ended before its turn", std::nullopt, cfg_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSlot<CaptureChild> ahead_slot;
    auto ahead = start_capture_ahead(PROGRAM, c.ahead_proxy, c.ahead_cfg, ahead_slot);
    auto child = wait_for_page_ahead(ahead_slot);
    ASSERT_NE(child, nullptr) << "hang guard: the page opened ahead never came up";
    if (c.ended) {
      end_capture_child(*child);
      ASSERT_TRUE(child->exit_code().has_value());
    }
    const PageResult r = capture_ahead(std::move(ahead), "/short");
    EXPECT_EQ(r.status, PageStatus::success) << r;
    EXPECT_EQ(r.page_height, 900) << "captured with the page's own settings";
    EXPECT_NE(child->exit_code(), 0) << "the unsuitable child was ended, not used";
    EXPECT_EQ(ahead_slot.get(), nullptr);
    EXPECT_EQ(active_.get(), nullptr);
    EXPECT_TRUE(wait_until_no_process_mentions(tmp_root.path().string()).empty());
  }
}

// A browser that cannot start fails the page at its turn with the message a fresh child gives,
// although the child started ahead found that out long before.
TEST_F(CaptureProcessTest, ChildStartedAheadWithoutABrowserFailsAtItsTurn) {
  setenv("SKIMROOK_CHROMIUM", "/nonexistent/chromium", 1);
  SharedSlot<CaptureChild> ahead_slot;
  auto ahead = start_capture_ahead(PROGRAM, std::nullopt, cfg_, ahead_slot);
  auto child = ahead_slot.get();
  ASSERT_NE(child, nullptr);
  // The child fails to start its browser, then still waits for its page.
  ASSERT_TRUE(wait_until_waiting_for_its_page(child->pid())) << "hang guard: the child never waited for its page";
  EXPECT_TRUE(child->alive());
  try {
    (void)capture_ahead(std::move(ahead), "/short");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Chromium not found at /nonexistent/chromium.");
  }
  unsetenv("SKIMROOK_CHROMIUM");
  EXPECT_EQ(child->exit_code(), 0) << "the child started ahead reported the failure itself";
}

// The browser of a child started ahead dies while the child waits: the page is still captured,
// in a browser opened afresh at its turn.
TEST_F(CaptureProcessTest, ChildStartedAheadWhoseBrowserDiedOpensAnother) {
  SharedSlot<CaptureChild> ahead_slot;
  auto ahead = start_capture_ahead(PROGRAM, std::nullopt, cfg_, ahead_slot);
  const auto child = wait_for_page_ahead(ahead_slot);
  ASSERT_NE(child, nullptr) << "hang guard: the browser started ahead never came up";
  // Killed once its page set-up is done and the child waits for its page, so that the child finds
  // a dead browser at its turn.
  ASSERT_TRUE(wait_until_waiting_for_its_page(child->pid())) << "hang guard: the child never waited for its page";
  const auto browsers = processes_mentioning(tmp_root.path().string());
  for (const int pid : browsers) ::kill(pid, SIGKILL);
  // A killed process lets go of its pipes once its last thread has exited, which can come after
  // it shows as a zombie: wait for that, so that the child can see its browser gone.
  const auto all_threads_gone = [&] {
    for (const int pid : browsers) {
      const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
      if (!status.empty() && !contains(status, "Threads:\t1\n")) return false;
      if (!status.empty() && !contains(status, "State:\tZ")) return false;
    }
    return true;
  };
  const auto end = Clock::now() + kHangGuard;
  while (!all_threads_gone() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(all_threads_gone()) << "hang guard: the killed browser never ended";
  const PageResult r = capture_ahead(std::move(ahead), "/short");
  EXPECT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.title, "Short page");
  EXPECT_EQ(child->exit_code(), 0) << "the child started ahead still took the page";
}

// A child started ahead and never given its page (the run stopped, or ended) is ended when it is
// dropped, or by Stop through its slot; its browser and folder go with it (checked at tear-down).
TEST_F(CaptureProcessTest, ChildStartedAheadAndNeverUsedLeavesNothing) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "ended through its slot, then dropped" : "dropped");
    SharedSlot<CaptureChild> ahead_slot;
    auto ahead = start_capture_ahead(PROGRAM, std::nullopt, cfg_, ahead_slot);
    const auto child = wait_for_page_ahead(ahead_slot);
    ASSERT_NE(child, nullptr) << "hang guard: the browser started ahead never came up";
    if (stop_first) end_capture_child(*ahead_slot.get());
    ahead.reset();
    EXPECT_TRUE(child->exit_code().has_value());
    EXPECT_EQ(ahead_slot.get(), nullptr);
    EXPECT_TRUE(wait_until_no_process_mentions(tmp_root.path().string()).empty());
    EXPECT_TRUE(server_.clients().empty()) << "the browser started ahead reached the site before its turn";
  }
}

// Stop while the page's child, started ahead, is loading it.
TEST_F(CaptureProcessTest, StopEndsAChildStartedAhead) {
  SharedSlot<CaptureChild> ahead_slot;
  auto ahead = start_capture_ahead(PROGRAM, std::nullopt, cfg_, ahead_slot);
  auto future = std::async(std::launch::async, [&] { return capture_ahead(std::move(ahead), "/never"); });
  ASSERT_TRUE(server_.wait_for_hang_request());
  stop_.set();
  ASSERT_EQ(future.wait_for(kHangGuard), std::future_status::ready) << "hang guard: the stop was not honoured";
  EXPECT_EQ(future.get(), make_stopped_page(server_.url("/never"), (dir_ / "page.png").string()));
  EXPECT_EQ(ahead_slot.get(), nullptr);
}

}  // namespace
}  // namespace skimrook
