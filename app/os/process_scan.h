#pragma once
// Finding and ending this user's processes by what their command line names. A capture names its
// private scratch folder on its browser's command line, and every helper process the browser
// starts that can write files repeats it (the zygotes, which only fork renderers, do not), so the
// folder's path picks out exactly that browser's processes, including helpers that have left the
// browser's process group or outlived the browser.

#include <sys/types.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace skimrook {

// The ids of this user's processes, other than this one, whose command line contains `text`.
// Zombies have no command line and are never listed.
[[nodiscard]] std::vector<pid_t> processes_naming(std::string_view text);

// Sends SIGKILL to every process processes_naming(text) lists, again as more appear, until none
// is left or `limit` has passed. True when none is left.
bool kill_processes_naming(std::string_view text, std::chrono::milliseconds limit);

}  // namespace skimrook
