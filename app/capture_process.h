#pragma once
// The capture child and its supervisor. The child is the program's own executable started again
// with CAPTURE_CHILD_ENV in its environment; it receives its request over a pipe, runs
// capture_fullpage and sends back one reply.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "run_record.h"
#include "run_state.h"

namespace skimrook {

// Marker in the environment that makes the program run as a capture child instead of a window.
inline constexpr const char* CAPTURE_CHILD_ENV = "SKIMROOK_CAPTURE_CHILD";

// The child's whole life: read the request, capture, send one reply. Returns the exit status.
int capture_child_main();

// Handle of one running capture child. Signalling and reaping are serialised inside the handle,
// and no signal is sent once the child has been reaped, so a reused process id is never hit.
// Safe to use from several threads at once.
class CaptureChild {
 public:
  virtual ~CaptureChild() = default;
  [[nodiscard]] virtual bool alive() = 0;
  // Waits at most `limit` for the child to end; true when it has ended (and been reaped).
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
  virtual void terminate() = 0;  // SIGTERM, unless already reaped
  virtual void kill() = 0;       // SIGKILL, unless already reaped
  // Exit status once reaped: the exit code, or the negative signal number (-9 for SIGKILL).
  [[nodiscard]] virtual std::optional<int> exit_code() = 0;
  // The process id; -1 until the child has been started (a published child may not be yet).
  [[nodiscard]] virtual pid_t pid() const = 0;
};

// SIGTERM, wait at most 1 s, then SIGKILL and wait at most 1 s more. Never throws.
void end_capture_child(CaptureChild& child);

// Captures one page in a child process of `executable` and watches it (runs on the worker thread).
// The child is published in `active` while it runs. When `stop` is raised the child is ended and
// the stopped form is returned. Throws std::runtime_error with the child's failure text,
// "Screenshot process exited with code N." or "Screenshot process finished without returning a result."
// With `deliver`, the child writes the PNG into its own private scratch folder instead, and
// deliver(png) puts it in place before the folder goes; the record still names screenshot_path.
// A failure of deliver turns the page into an error with its text.
[[nodiscard]] PageResult capture_with_stop(const std::filesystem::path& executable, std::string_view page_url,
                                           std::string_view screenshot_path,
                                           const std::optional<std::string>& proxy_server,
                                           const BrowserSettings& browser_cfg, const StopFlag& stop,
                                           SharedSlot<CaptureChild>& active,
                                           const std::function<void(const std::filesystem::path&)>& deliver = {});

}  // namespace skimrook
