#pragma once
// Hands a file or a web address to the desktop's default application (xdg-open), the way a file
// manager would: the opener gets the target as its one argument, never through a shell, and its
// process is reaped when it ends.

#include <sys/types.h>

#include <string>

#include "result.h"

namespace skimrook {

// The desktop's opener: "xdg-open". Tests set SKIMROOK_TEST_OPENER to a recording stand-in.
[[nodiscard]] std::string desktop_opener();

// Starts `opener` (looked up in PATH when it holds no "/") with `target` as its single argument,
// in a session of its own, standard input from /dev/null and none of this process's other file
// descriptors. Returns at once with the opener's process (while it runs), or why it could not be
// started; a background thread waits for the opener so that it never stays behind as a zombie.
// Never throws.
[[nodiscard]] Result<pid_t> launch_opener(const std::string& opener, const std::string& target) noexcept;

}  // namespace skimrook
