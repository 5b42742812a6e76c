#include "desktop_open.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace skimrook {
namespace {

// posix_spawn's attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (attr_ready) posix_spawnattr_destroy(&attr);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

// Fills `s`; returns 0 or the errno of the step that failed.
int prepare(SpawnSetup& s) {
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return rc;
  s.attr_ready = true;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return rc;
  s.actions_ready = true;

  // The viewer must not inherit what this program ignores or blocks (SIGPIPE is ignored here), nor
  // die with it when the terminal's process group is signalled: defaults, empty mask, own session.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &all); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none); rc != 0) return rc;
  const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
  if (int rc = posix_spawnattr_setflags(&s.attr, flags); rc != 0) return rc;

  // No sockets, pipes or capture-child channels leak into a long-lived desktop program.
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0) return rc;
  return 0;
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the opener is reaped by the system once this program has ended.
  }
}

}  // namespace

std::string desktop_opener() {
  const char* stand_in = std::getenv("SKIMROOK_TEST_OPENER");
  return stand_in != nullptr && *stand_in != '\0' ? stand_in : "xdg-open";
}

Result<pid_t> launch_opener(const std::string& opener, const std::string& target) noexcept {
  try {
    SpawnSetup setup;
    int rc = prepare(setup);
    if (rc == 0) {
      // argv is built here, before the child exists: the target is one element, taken as it is.
      std::string arg0 = opener;
      std::string arg1 = target;
      char* argv[] = {arg0.data(), arg1.data(), nullptr};
      pid_t pid = -1;
      rc = posix_spawnp(&pid, opener.c_str(), &setup.actions, &setup.attr, argv, environ);
      if (rc == 0) {
        reap_in_background(pid);
        return pid;
      }
    }
    return Failure{opener + ": " + std::strerror(rc)};
  } catch (...) {
    return Failure{opener + ": out of memory"};
  }
}

}  // namespace skimrook
