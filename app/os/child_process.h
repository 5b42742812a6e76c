#pragma once
// Child processes that this process starts and owns: one way to start a program (fork and exec,
// with the exec's failure reported back through a pipe) and one handle that signals, waits for
// and reaps the child.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace skimrook {

// How a child starts. Everything here is prepared before the fork: between fork and exec the
// child only makes async-signal-safe calls and allocates nothing.
struct SpawnOptions {
  // argv[0] is the path of the program (PATH is not searched).
  std::vector<std::string> argv;
  // The child's whole environment.
  std::vector<std::string> env;

  // Descriptors of this process that the child gets under the given numbers. Besides these the
  // child keeps only 0, 1 and 2: every other descriptor is closed at the exec, including ones
  // this process inherited without close-on-exec. One descriptor may be placed under several
  // numbers (/dev/null as 0, 1 and 2).
  struct Descriptor {
    int from = -1;  // in this process
    int to = -1;    // in the child
  };
  std::vector<Descriptor> descriptors;

  enum class Grouping {
    kInherited,   // this process's group and session
    kOwnGroup,    // a process group of its own, led by the child (setpgid)
    kOwnSession,  // a session of its own, and so a group of its own too (setsid)
  };
  Grouping grouping = Grouping::kInherited;

  // Sent to the child when the *thread* that started it ends (with the whole program, too); 0 for
  // none. Start such a child from a thread that outlives it.
  int parent_death_signal = 0;

  // Signals blocked in the child until its program unblocks them; every other signal is
  // unblocked. SIGPIPE, SIGTERM, SIGINT and SIGHUP get their default actions back.
  std::vector<int> blocked_signals;

  // An empty folder made for the child, which the child removes when it finds this process
  // already gone right after the fork (nobody else could remove it then). Empty: none.
  std::string orphan_folder;
};

// A child that could not be started. what() names the step and the system's reason.
class SpawnError : public std::runtime_error {
 public:
  enum class Step { kPipe, kFork, kExec };
  SpawnError(Step step, int error);
  [[nodiscard]] Step step() const { return step_; }
  // The errno of the failed step.
  [[nodiscard]] int error() const { return error_; }

 private:
  Step step_;
  int error_;
};

// One child process from its start to its reaping. It signals the child only until the child
// has been reaped, so a process id that the system has handed on is never hit, and the destructor
// ends (SIGTERM, a short wait, SIGKILL) and reaps a child that is still its own. Safe to use from
// several threads at once.
class ChildProcess {
 public:
  // How long end() waits after SIGTERM before SIGKILL.
  static constexpr std::chrono::milliseconds kEndGrace{1000};

  ChildProcess() = default;
  ~ChildProcess() { end(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks and execs `options`; returns once the program runs. Call it once. Throws SpawnError
  // when the pipe, the fork or the exec fails; a child that was forked has been reaped by then.
  void start(const SpawnOptions& options);

  // The process id; -1 until started. Readable from any thread without waiting.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // A descriptor that turns readable when the child ends (pidfd_open); -1 when the system has none.
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

  // True while the child runs (reaping it if it has ended). False before the start.
  [[nodiscard]] bool alive();
  // Waits at most `limit` for the child to end; true when it has ended and been reaped. False
  // before the start.
  bool wait_for(std::chrono::milliseconds limit);
  // Waits for the child to end and reaps it; returns at once before the start.
  void reap();

  // Sends `sig` to the child, unless it has not started or has been reaped.
  void signal(int sig);
  // Sends `sig` to the child's process group (a child started in a group or session of its own),
  // unless the child has not started or has been reaped.
  void signal_group(int sig);

  // SIGTERM, a wait of at most `grace`, then SIGKILL; returns once the child has been reaped.
  // Nothing to do before the start or after the reaping. Never throws.
  void end(std::chrono::milliseconds grace = kEndGrace) noexcept;

  // Exit status once reaped: the exit code, or the negative signal number (-9 for SIGKILL); -1
  // when someone else reaped the child and the status is lost.
  [[nodiscard]] std::optional<int> exit_code();

 private:
  // With mutex_ held. Reaps the child if it has ended; true once it has been reaped.
  bool reap_locked();

  std::mutex mutex_;  // orders signals against the reaping
  std::atomic<pid_t> pid_{-1};
  UniqueFd pidfd_;
  bool reaped_ = false;
  int exit_code_ = 0;
};

}  // namespace skimrook
