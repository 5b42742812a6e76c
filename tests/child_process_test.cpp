// Starting, signalling and reaping child processes, with /bin/sh and the test's helper programs.

#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fd_sweep.h"
#include "process_scan.h"
#include "test_fixtures.h"

extern char** environ;

namespace skimrook {
namespace {

using namespace skimrook::test;
using std::chrono::milliseconds;

const std::filesystem::path SIGTERM_IGNORER = SKIMROOK_BINARY_DIR "/tests/sigterm_ignorer";

// Hang guard for a child that should end within a second or two.
constexpr milliseconds kHangGuard{30'000};

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.env = environment();
  return options;
}

// A pipe whose write end the child gets as `fd`; what the child writes there, once it has ended.
struct Capture {
  Capture() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end = UniqueFd(ends[0]);
    write_end = UniqueFd(ends[1]);
  }
  std::string text() {
    write_end.reset();
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(read_end.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// True when no process has the id any more (the child was reaped, not left a zombie).
bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits until child `pid` runs /usr/bin/sleep (the shell has exec'd it) and sleeps in it, so that
// what /proc shows of it is sleep's own state; false if that does not happen within the hang
// guard. The program's path changes part-way through the exec, before the new environment is in
// place, so the sleeping state is what says the exec is over.
bool wait_until_sleeping(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::read_symlink(proc + "/exe", ec) == "/usr/bin/sleep") {
      // The state follows the command name in parentheses: "<pid> (sleep) S ...".
      const std::string stat = read_text(proc + "/stat");
      const auto name_end = stat.rfind(") ");
      if (name_end != std::string::npos && stat.compare(name_end, 3, ") S") == 0) return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// The descriptor numbers process `pid` holds.
std::set<int> open_descriptors(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// A /proc/<pid>/status field as a number written in hexadecimal ("SigBlk", "SigIgn").
unsigned long long status_mask(pid_t pid, const std::string& field) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(field + ":\t");
  return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

unsigned long long signal_bit(int sig) { return 1ULL << (sig - 1); }

TEST(ChildProcess, DescriptorsArePlacedAndNothingElseIsInherited) {
  // Descriptors left without close-on-exec, as a careless parent of this process might have
  // passed them on: the child must not get them.
  int stray[2];
  ASSERT_EQ(pipe(stray), 0);
  const UniqueFd stray_read(stray[0]), stray_write(stray[1]);
  constexpr int kItsOwnNumber = -1;
  struct Case {
    const char* name;
    std::vector<int> targets;  // where the child gets the capture's write end
  };
  const std::vector<Case> cases = {
      {"fd 3", {3}},
      {"fd 4", {4}},
      {"one descriptor under two numbers", {3, 4}},
      {"under the number it has here", {kItsOwnNumber}},
      {"standard output", {1}},
  };
  for (const Case& c : cases) {
    Capture out;
    std::set<int> expected = {0, 1, 2};
    std::string script;
    std::string written;
    SpawnOptions options;
    for (int target : c.targets) {
      if (target == kItsOwnNumber) target = out.write_end.get();
      expected.insert(target);
      options.descriptors.push_back({out.write_end.get(), target});
      script += "echo at " + std::to_string(target) + " >&" + std::to_string(target) + "; ";
      written += "at " + std::to_string(target) + "\n";
    }
    options.argv = {"/bin/sh", "-c", script + "exec sleep 600"};
    options.env = environment();
    ChildProcess child;
    child.start(options);
    ASSERT_TRUE(wait_until_sleeping(child.pid())) << c.name;
    EXPECT_EQ(open_descriptors(child.pid()), expected) << c.name;
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait_for(kHangGuard)) << c.name;
    EXPECT_EQ(out.text(), written) << c.name;
  }
}

// Each way of finding stray descriptors, run in this process: kernels differ in which ways they
// offer (a sandboxed kernel may lack close_range's close-on-exec flag), and the spawn must leave no
// stray descriptor whichever it falls back to.
TEST(ChildProcess, EveryWayOfSweepingMarksStraysAndKeepsTheTargets) {
  for (FdSweep way : {FdSweep::kCloseRange, FdSweep::kProcListing, FdSweep::kEveryNumber}) {
    SCOPED_TRACE(static_cast<int>(way));
    // Six descriptors without close-on-exec; the second and fifth are kept.
    std::vector<UniqueFd> strays;
    for (int i = 0; i < 3; ++i) {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      strays.emplace_back(ends[0]);
      strays.emplace_back(ends[1]);
    }
    std::vector<int> numbers;
    for (const UniqueFd& fd : strays) numbers.push_back(fd.get());
    std::sort(numbers.begin(), numbers.end());
    const std::vector<int> kept = {numbers[1], numbers[4]};
    if (!mark_close_on_exec_from(numbers[0], kept.data(), kept.size(), way)) {
      // Only close_range may be missing, and then the listing must work.
      EXPECT_EQ(way, FdSweep::kCloseRange);
      continue;
    }
    for (int fd : numbers) {
      const bool keep = std::find(kept.begin(), kept.end(), fd) != kept.end();
      EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, !keep) << "fd " << fd;
    }
    // Descriptors below `first` are left as they are.
    EXPECT_EQ(fcntl(0, F_GETFD) & FD_CLOEXEC, 0);
  }
}

// Processes found and ended by what their command line names: a process and a helper it started
// in a session of its own (out of reach of a signal to its group) both go, and nothing else does.
TEST(ProcessScan, EndsEveryProcessThatNamesTheTextAndNothingElse) {
  const std::string marker = "skimrook-scan-" + std::to_string(::getpid()) + "-marker";
  // Every shell waits in its own `read` on a pipe that nobody writes to, so that no other process
  // (a sleep) is left behind once the shells are ended, holding the test's output open. The pipe
  // is the shells' fd 3: a job in the background has its standard input taken from /dev/null.
  Capture idle;
  SpawnOptions options;
  // The shell names the marker as its $0 and starts a second one in a new session that names it
  // too; a plain shell beside them does not.
  options.argv = {"/bin/sh", "-c", "setsid /bin/sh -c 'read x <&3; :' \"$0\" & read x <&3; :", marker};
  options.env = environment();
  options.descriptors.push_back({idle.read_end.get(), 3});
  ChildProcess named;
  named.start(options);
  SpawnOptions plain_options;
  plain_options.argv = {"/bin/sh", "-c", "read x <&3; :"};
  plain_options.env = environment();
  plain_options.descriptors.push_back({idle.read_end.get(), 3});
  ChildProcess plain;
  plain.start(plain_options);

  ASSERT_TRUE(wait_until([&] { return processes_naming(marker).size() == 2; }, kHangGuard))
      << "hang guard: the two named shells never ran";
  EXPECT_TRUE(kill_processes_naming(marker, kHangGuard));
  EXPECT_TRUE(processes_naming(marker).empty());
  ASSERT_TRUE(named.wait_for(kHangGuard));
  EXPECT_EQ(named.exit_code(), -SIGKILL);
  EXPECT_TRUE(plain.alive()) << "a process that does not name the text is left alone";
  // Nothing left to find is success at once.
  EXPECT_TRUE(kill_processes_naming(marker, milliseconds(0)));
}

TEST(ChildProcess, EnvironmentGroupingAndSignalMask) {
  struct Case {
    const char* name;
    SpawnOptions::Grouping grouping;
    bool own_group;
    bool own_session;
  };
  const std::vector<Case> cases = {
      {"inherited", SpawnOptions::Grouping::kInherited, false, false},
      {"own group", SpawnOptions::Grouping::kOwnGroup, true, false},
      {"own session", SpawnOptions::Grouping::kOwnSession, true, true},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "exec sleep 600"};
    options.env = {"ONLY_VAR=here", "PATH=/usr/bin:/bin"};
    options.grouping = c.grouping;
    options.blocked_signals = {SIGTERM, SIGHUP};
    ChildProcess child;
    child.start(options);
    const pid_t pid = child.pid();
    ASSERT_TRUE(wait_until_sleeping(pid)) << c.name;
    const std::string environ_text = read_text("/proc/" + std::to_string(pid) + "/environ");
    // The shell adds PWD on its way to sleep; nothing of this process's environment comes along.
    EXPECT_TRUE(environ_text.starts_with(std::string("ONLY_VAR=here\0PATH=/usr/bin:/bin\0", 33))) << c.name;
    EXPECT_EQ(std::count(environ_text.begin(), environ_text.end(), '\0'), 3) << c.name << ": " << environ_text;
    EXPECT_EQ(getpgid(pid), c.own_group ? pid : getpgid(0)) << c.name;
    EXPECT_EQ(getsid(pid), c.own_session ? pid : getsid(0)) << c.name;
    EXPECT_EQ(status_mask(pid, "SigBlk"), signal_bit(SIGTERM) | signal_bit(SIGHUP)) << c.name;
    if (c.own_group) {
      child.signal_group(SIGKILL);
    } else {
      child.signal(SIGKILL);
    }
    ASSERT_TRUE(child.wait_for(kHangGuard)) << c.name;
    EXPECT_EQ(child.exit_code(), -SIGKILL) << c.name;
  }
}

TEST(ChildProcess, FailuresToStartAreReportedAndLeaveNoChild) {
  ChildProcess missing;
  SpawnOptions options;
  options.argv = {"/nonexistent/program"};
  try {
    missing.start(options);
    ADD_FAILURE() << "a missing program started";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.step(), SpawnError::Step::kExec);
    EXPECT_EQ(e.error(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  ASSERT_GT(missing.pid(), 0);
  EXPECT_EQ(missing.exit_code(), 127);  // reaped already
  EXPECT_TRUE(process_is_gone(missing.pid()));
  EXPECT_FALSE(missing.alive());

  // A descriptor that cannot be placed is reported the same way, through the errno pipe.
  ChildProcess bad_descriptor;
  SpawnOptions placing = shell("exit 0");
  placing.descriptors.push_back({987654, 3});
  try {
    bad_descriptor.start(placing);
    ADD_FAILURE() << "a closed descriptor was placed";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.step(), SpawnError::Step::kExec);
    EXPECT_EQ(e.error(), EBADF);
  }
  EXPECT_TRUE(process_is_gone(bad_descriptor.pid()));
}

TEST(ChildProcess, NoSignalBeforeTheStartOrAfterTheReaping) {
  ChildProcess never_started;
  EXPECT_EQ(never_started.pid(), -1);
  EXPECT_FALSE(never_started.alive());
  EXPECT_FALSE(never_started.wait_for(milliseconds(1)));
  never_started.signal(SIGKILL);  // no process id yet: nothing is sent
  never_started.signal_group(SIGKILL);
  never_started.reap();
  EXPECT_EQ(never_started.exit_code(), std::nullopt);

  ChildProcess child;
  child.start(shell("exit 7"));
  ASSERT_TRUE(child.wait_for(kHangGuard));
  EXPECT_EQ(child.exit_code(), 7);
  child.signal(SIGKILL);  // reaped: the id may be someone else's by now, so nothing is sent
  child.signal_group(SIGKILL);
  EXPECT_EQ(child.exit_code(), 7);
  EXPECT_FALSE(child.alive());
}

TEST(ChildProcess, ExitCodesAndSignals) {
  ChildProcess sleeper;
  sleeper.start(shell("exec sleep 600"));
  EXPECT_TRUE(sleeper.alive());
  EXPECT_FALSE(sleeper.wait_for(milliseconds(50)));
  EXPECT_EQ(sleeper.exit_code(), std::nullopt);
  sleeper.signal(SIGKILL);
  ASSERT_TRUE(sleeper.wait_for(kHangGuard));
  EXPECT_EQ(sleeper.exit_code(), -SIGKILL);
}

TEST(ChildProcess, ParentDeathSignalFollowsTheStartingThread) {
  ChildProcess child;
  SpawnOptions options = shell("exec sleep 600");
  options.parent_death_signal = SIGTERM;
  std::thread([&] { child.start(options); }).join();
  // The thread that started it has ended, so the child has its signal.
  ASSERT_TRUE(child.wait_for(kHangGuard));
  EXPECT_EQ(child.exit_code(), -SIGTERM);
}

TEST(ChildProcess, DroppedHandleEndsAndReapsItsChild) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool ignores_sigterm;  // so only the destructor's SIGKILL ends it
  };
  const std::vector<Case> cases = {
      {"a child that ends on SIGTERM", {"/bin/sh", "-c", "exec sleep 600"}, false},
      {"a child that ignores SIGTERM", {SIGTERM_IGNORER.string()}, true},
  };
  for (const Case& c : cases) {
    pid_t pid = -1;
    {
      auto child = std::make_unique<ChildProcess>();
      SpawnOptions options;
      options.argv = c.argv;
      options.env = environment();
      child->start(options);
      pid = child->pid();
      // The ignorer has to have set its SIGTERM aside before the handle goes, or the SIGTERM
      // would end it and the SIGKILL path would go untested.
      if (c.ignores_sigterm) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while ((status_mask(pid, "SigIgn") & signal_bit(SIGTERM)) == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(milliseconds(5));
        }
      }
      ASSERT_TRUE(child->alive()) << c.name;
      child.reset();
    }
    EXPECT_TRUE(process_is_gone(pid)) << c.name << ": the dropped handle left process " << pid;
  }
}

}  // namespace
}  // namespace skimrook
