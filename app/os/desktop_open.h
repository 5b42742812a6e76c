#pragma once
// Hands a file or a web address to the desktop's default application (xdg-open), the way a file
// manager would: the opener gets the target as its one argument, never through a shell, and its
// process is reaped when it ends.

#include <sys/types.h>

#include <string>

namespace skimrook {

// The desktop's opener: "xdg-open". Tests set SKIMROOK_TEST_OPENER to a recording stand-in.
[[nodiscard]] std::string desktop_opener();

struct OpenerLaunch {
  bool started = false;
  pid_t pid = -1;     // the opener's process while it runs (valid when started)
  std::string error;  // why it could not be started (when not started)
};

// Starts `opener` (looked up in PATH when it holds no "/") with `target` as its single argument,
// in a session of its own, standard input from /dev/null and none of this process's other file
// descriptors. Returns at once; a background thread waits for the opener so that it never stays
// behind as a zombie. Never throws.
[[nodiscard]] OpenerLaunch launch_opener(const std::string& opener, const std::string& target) noexcept;

}  // namespace skimrook
