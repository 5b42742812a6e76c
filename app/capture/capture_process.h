#pragma once
// The capture child and its supervisor. The child is the program's own executable started again
// with kCaptureChildEnv in its environment; it receives its request over a pipe, runs
// capture_fullpage and sends back one reply.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_options.h"
#include "json_style.h"
#include "page_completeness.h"
#include "run_record.h"
#include "shared_state.h"

namespace skimrook {

// Marker in the environment that makes the program run as a capture child instead of a window.
inline constexpr const char* kCaptureChildEnv = "SKIMROOK_CAPTURE_CHILD";

// The child's whole life: read the request, capture, send one reply. Returns the exit status.
int capture_child_main();

// The first thing each of the program's executables does, before it starts any thread: sets
// kBrowsersPathEnv (every capture child inherits it) and, when this process was started as a
// capture child (kCaptureChildEnv), runs the child's whole life. Returns the child's exit status
// then; nullopt in the program proper, which goes on with its own work.
[[nodiscard]] std::optional<int> start_program();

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

// The children of captures that run side by side, seen by Stop and by the window's close as one
// child: terminate and kill reach every member at once, and waiting waits for all of them. Each
// capture publishes its child in a slot of its own that it takes from the group and hands back
// when it is done. Safe to use from several threads at once.
class CaptureChildGroup final : public CaptureChild {
 public:
  [[nodiscard]] std::shared_ptr<SharedSlot<CaptureChild>> add_slot();
  void remove_slot(const std::shared_ptr<SharedSlot<CaptureChild>>& slot);

  // True while any member is alive.
  [[nodiscard]] bool alive() override;
  // True when every member has ended within `limit`.
  bool wait_for(std::chrono::milliseconds limit) override;
  void terminate() override;
  void kill() override;
  // A group has no exit status and no process id of its own.
  [[nodiscard]] std::optional<int> exit_code() override { return std::nullopt; }
  [[nodiscard]] pid_t pid() const override { return -1; }

 private:
  [[nodiscard]] std::vector<std::shared_ptr<CaptureChild>> members() const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SharedSlot<CaptureChild>>> slots_;
};

// What a capture records for the run's archive, when the run keeps one.
struct CaptureRecording {
  std::filesystem::path warc_path;          // the child creates this file (O_CREAT|O_EXCL|O_NOFOLLOW,
                                            // mode 0600) and appends whole records to it
  long long max_response_bytes = 67108864;  // 64 MiB per body
  long long max_page_bytes = 536870912;     // 512 MiB of bodies per page
  // The run's facts for the page's provenance record (Tor, proxy, isolation name, NEWNYM
  // answered): merged in as given.
  nlohmann::ordered_json provenance = nlohmann::ordered_json::object();
  // The run's Output Base Dir. The records name the screenshot relative to it, so that no path
  // outside it (a home folder, with the user's name) reaches the archive.
  std::filesystem::path base_dir;
};

// The recording as the channel's request carries it ("recording" in capture_channel.h), with the
// name the page's record gives its screenshot.
[[nodiscard]] Json recording_to_json(const CaptureRecording& recording, std::string_view screenshot_path);

// SIGTERM, wait at most 1 s, then SIGKILL and wait at most 1 s more. Never throws.
void end_capture_child(CaptureChild& child);

// How many captures of this process are under way: from the start of a capture child until its
// supervisor has ended it and removed its folder. A program that ends at once waits for this to
// reach 0 after ending the children, so that no capture folder is left behind.
[[nodiscard]] int captures_in_progress();

// Captures one page in a child process of `executable` and watches it (runs on the worker thread).
// The child is published in `active` while it runs. When `stop` is raised the child is ended and
// make_stopped_page(page_url, screenshot_path) is returned. Throws std::runtime_error with the child's failure text,
// "Screenshot process exited with code N." or "Screenshot process finished without returning a result."
// With `deliver`, the child writes the PNG into its own private scratch folder instead, and
// deliver(png) puts it in place before the folder goes; the record still names screenshot_path.
// A failure of deliver turns the page into an error with its text.
// When `notes` is given, the capture's notes (problems that still left a picture, one line each
// naming the page) are appended to it.
// With `ahead`, a child started ahead of this page (see below) takes the page when it is still alive
// and was started with this page's proxy and settings; it stays published in the slot it was
// started with. Otherwise it is ended and a fresh child in `active` takes the page, exactly as
// without one, so a failure to start shows up with the page as usual.
// With `recording`, the child creates recording->warc_path and records into it every HTTP exchange
// of the page, then its screenshot, text and provenance (network_recorder.h); the file is the
// caller's to take once this returns. A child that is killed leaves the file ending with its last
// whole record. A file that cannot be made or written fails the page.
// When `completeness` is given, it receives the verdict on a captured page's completeness
// (page_completeness.h); it is left empty for a page that was not captured.
struct CaptureLaunch;
class CaptureAhead;
[[nodiscard]] PageResult capture_with_stop(
    const std::filesystem::path& executable, std::string_view page_url, std::string_view screenshot_path,
    const std::optional<std::string>& proxy_server, const BrowserOptions& browser_cfg, const StopFlag& stop,
    SharedSlot<CaptureChild>& active, const std::function<void(const std::filesystem::path&)>& deliver = {},
    std::vector<std::string>* notes = nullptr, std::unique_ptr<CaptureAhead> ahead = nullptr,
    const CaptureRecording* recording = nullptr, std::optional<PageCompleteness>* completeness = nullptr);

// A capture child started ahead of its page: it launches its browser and opens a blank page while
// the run captures the page before, and receives its page's URL at its turn. It is still a fresh
// browser of its own for that one page. Dropping it unused ends the child (as Stop would) and
// removes its folder. The thread that starts it must outlive the child, as for capture_with_stop:
// the child is ended when that thread ends.
class CaptureAhead {
 public:
  explicit CaptureAhead(std::unique_ptr<CaptureLaunch> launch);
  ~CaptureAhead();
  CaptureAhead(const CaptureAhead&) = delete;
  CaptureAhead& operator=(const CaptureAhead&) = delete;

  // The proxy and settings the child was started with; a page may use it only with the same ones.
  [[nodiscard]] const std::optional<std::string>& proxy_server() const;
  [[nodiscard]] const BrowserOptions& browser_cfg() const;
  // False once the child has ended, for instance because its browser could not start.
  [[nodiscard]] bool alive() const;
  // The child as its supervisor holds it, for capture_with_stop.
  [[nodiscard]] CaptureLaunch& launch() { return *launch_; }

 private:
  std::unique_ptr<CaptureLaunch> launch_;
};

// Starts a child of `executable` for a page still to come, published in `slot` for Stop from now
// on. Throws std::runtime_error when the channel, the child's folder or the child cannot be made.
[[nodiscard]] std::unique_ptr<CaptureAhead> start_capture_ahead(const std::filesystem::path& executable,
                                                                const std::optional<std::string>& proxy_server,
                                                                const BrowserOptions& browser_cfg,
                                                                SharedSlot<CaptureChild>& slot);

}  // namespace skimrook
