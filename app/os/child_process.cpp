#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "fd_sweep.h"

namespace skimrook {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string spawn_error_text(SpawnError::Step step, int error) {
  const char* what = step == SpawnError::Step::kPipe   ? "cannot create a pipe"
                     : step == SpawnError::Step::kFork ? "cannot fork"
                                                       : "cannot execute the program";
  return std::string(what) + ": " + std::strerror(error);
}

// Everything the child needs after the fork, made beforehand: the child may not allocate.
struct Prepared {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<SpawnOptions::Descriptor> descriptors;
  std::vector<int> lifted;  // the child's copies of the sources, above every target
  std::vector<int> kept;    // the targets above 2, sorted, each once
  int lift_floor = 3;       // the lowest number a lifted copy may take
  sigset_t mask{};
  pid_t parent = -1;
};

// In the child: sends errno to the parent through `report` and exits with 127.
[[noreturn]] void report_failure(int report) {
  const int err = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// The child's side, from the fork to the exec. Only async-signal-safe calls; on failure the errno
// goes to `report` and the child exits with 127, which the parent never takes for the program's.
[[noreturn]] void run_child(const SpawnOptions& options, Prepared& prepared, int report) {
  ::sigprocmask(SIG_SETMASK, &prepared.mask, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  if (options.grouping == SpawnOptions::Grouping::kOwnSession) ::setsid();
  if (options.grouping == SpawnOptions::Grouping::kOwnGroup) ::setpgid(0, 0);
  if (options.parent_death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
    // The parent may have gone before the signal was asked for; then it never comes.
    if (::getppid() != prepared.parent) {
      if (!options.orphan_folder.empty()) ::rmdir(options.orphan_folder.c_str());
      ::_exit(127);
    }
  }
  // The report pipe and every source are lifted above the targets first, so that placing one
  // descriptor never overwrites another still to be placed. The lifted copies are close-on-exec;
  // dup2 clears that flag on the placed ones (dup2 onto the same number would leave it set, which
  // the lifting rules out).
  const int lifted_report = ::fcntl(report, F_DUPFD_CLOEXEC, prepared.lift_floor);
  if (lifted_report < 0) report_failure(report);
  report = lifted_report;
  for (std::size_t i = 0; i < prepared.descriptors.size(); ++i) {
    prepared.lifted[i] = ::fcntl(prepared.descriptors[i].from, F_DUPFD_CLOEXEC, prepared.lift_floor);
    if (prepared.lifted[i] < 0) report_failure(report);
  }
  for (std::size_t i = 0; i < prepared.descriptors.size(); ++i) {
    if (::dup2(prepared.lifted[i], prepared.descriptors[i].to) < 0) report_failure(report);
  }
  // Descriptors that this process inherited without close-on-exec are not passed on either:
  // everything above 2 but the targets goes at the exec.
  mark_close_on_exec_from(3, prepared.kept.data(), prepared.kept.size());
  ::execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
  report_failure(report);
}

}  // namespace

SpawnError::SpawnError(Step step, int error)
    : std::runtime_error(spawn_error_text(step, error)), step_(step), error_(error) {}

void ChildProcess::start(const SpawnOptions& options) {
  // The strings of `options` stay in place until the exec: the child points into them.
  Prepared prepared;
  for (const std::string& a : options.argv) prepared.argv.push_back(const_cast<char*>(a.c_str()));
  prepared.argv.push_back(nullptr);
  for (const std::string& e : options.env) prepared.envp.push_back(const_cast<char*>(e.c_str()));
  prepared.envp.push_back(nullptr);
  prepared.descriptors = options.descriptors;
  prepared.lifted.assign(options.descriptors.size(), -1);
  for (const auto& d : options.descriptors) {
    prepared.lift_floor = std::max(prepared.lift_floor, d.to + 1);
    if (d.to > 2) prepared.kept.push_back(d.to);
  }
  std::sort(prepared.kept.begin(), prepared.kept.end());
  prepared.kept.erase(std::unique(prepared.kept.begin(), prepared.kept.end()), prepared.kept.end());
  sigemptyset(&prepared.mask);
  for (int sig : options.blocked_signals) sigaddset(&prepared.mask, sig);
  prepared.parent = ::getpid();

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) throw SpawnError(SpawnError::Step::kPipe, errno);
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  {
    std::lock_guard lock(mutex_);
    const pid_t pid = ::fork();
    if (pid < 0) throw SpawnError(SpawnError::Step::kFork, errno);
    if (pid == 0) run_child(options, prepared, report_write.get());
    pid_ = pid;
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  report_write.reset();

  // The pipe closes on a successful exec; an errno arrives when the child could not get there.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    reap();
    throw SpawnError(SpawnError::Step::kExec, error);
  }
}

bool ChildProcess::alive() {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || reaped_) return false;
  return !reap_locked();
}

bool ChildProcess::wait_for(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (pid_ <= 0) return false;
      if (reaped_ || reap_locked()) return true;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The pidfd turns readable when the child ends; without one, look again shortly. The wait
    // holds no lock, so signals can still be sent meanwhile.
    if (pidfd_.get() >= 0) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, milliseconds(5)));
    }
  }
}

void ChildProcess::reap() {
  if (pid_ <= 0) return;
  while (!wait_for(milliseconds(60'000))) {
  }
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  // Once reaped, the process id may already belong to someone else.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, sig);
}

void ChildProcess::signal_group(int sig) {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, sig);
}

void ChildProcess::end(milliseconds grace) noexcept {
  try {
    if (!alive()) return;
    signal(SIGTERM);
    if (wait_for(grace)) return;
    signal(SIGKILL);
    reap();
  } catch (...) {
    // Only a failing mutex could throw here; ending is best effort then.
  }
}

std::optional<int> ChildProcess::exit_code() {
  std::lock_guard lock(mutex_);
  return reaped_ ? std::optional<int>(exit_code_) : std::nullopt;
}

bool ChildProcess::reap_locked() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  reaped_ = true;
  if (r < 0) {
    exit_code_ = -1;  // someone else reaped it; the status is lost
  } else if (WIFSIGNALED(status)) {
    exit_code_ = -WTERMSIG(status);
  } else {
    exit_code_ = WEXITSTATUS(status);
  }
  return true;
}

}  // namespace skimrook
