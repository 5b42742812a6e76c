#pragma once
// One Chromium process driven over --remote-debugging-pipe: where the binary is, how it is started,
// and how it and every helper it starts are ended.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "devtools_client.h"

namespace skimrook {

// Environment variable that points the browser layer at a per-user folder of installed
// browsers (searched before Debian's /usr/lib/chromium/chromium).
inline constexpr const char* kBrowsersPathEnv = "SKIMROOK_BROWSERS_PATH";
// Overrides the Chromium binary outright (tests use it to simulate a missing browser).
inline constexpr const char* kChromiumOverrideEnv = "SKIMROOK_CHROMIUM";
// When set, Chromium's standard output and error are not silenced.
inline constexpr const char* kChromiumLogEnv = "SKIMROOK_CHROMIUM_LOG";
// Folder in which the temporary browser profile is made (the capture supervisor points it at a
// folder it removes itself, so a profile never outlives a killed capture child).
inline constexpr const char* kProfileParentEnv = "SKIMROOK_CAPTURE_TMPDIR";
// When set to anything but "" or "0", Debian's full browser is used even where the headless shell
// is installed (the capture tests run once more this way).
inline constexpr const char* kFullBrowserEnv = "SKIMROOK_FULL_BROWSER";
// The version of the browser a capture child's supervisor has already read, "<version> <path>", so
// that the child need not run the binary again for each page.
inline constexpr const char* kBrowserVersionEnv = "SKIMROOK_BROWSER_VERSION";
// Debian's Chromium: the real binary, not the /usr/bin/chromium shell wrapper.
inline constexpr const char* kSystemChromium = "/usr/lib/chromium/chromium";
// Debian's headless shell: the same Chromium built for automation only, without the desktop
// browser's layers. It renders the same pixels for about half the CPU.
inline constexpr const char* kSystemHeadlessShell = "/usr/lib/chromium/chromium-headless-shell";

// Debian's browser for a capture: the headless shell when the capture is headless, the shell is
// installed and $SKIMROOK_FULL_BROWSER does not ask for the full browser; else the full browser
// (which may be missing).
[[nodiscard]] std::filesystem::path system_browser(bool headless);

// The binary to run: $SKIMROOK_CHROMIUM when set; else the first of <dir>/chromium, <dir>/chrome,
// <dir>/*/chrome, <dir>/*/chrome-linux/chrome, <dir>/*/chromium under $SKIMROOK_BROWSERS_PATH;
// else system_browser(headless). Throws std::runtime_error "Chromium not found at <path>." when
// that is not an executable file.
[[nodiscard]] std::filesystem::path find_chromium(bool headless = true);

// True for a headless-shell build, told by its file name (Debian's chromium-headless-shell, or
// the chrome-headless-shell and headless_shell of other builds).
[[nodiscard]] bool is_headless_shell(const std::filesystem::path& binary);

// The browser's version as its --version prints it (the first word that starts with a digit and
// has a dot: "156.0.8078.149"), or "" when it cannot be read. Read once per binary in each
// process, or taken from $SKIMROOK_BROWSER_VERSION when that names the same binary.
[[nodiscard]] std::string browser_version(const std::filesystem::path& binary);

// The User-Agent that the full browser sends by default for a version, with only the major
// version kept, as Chromium reduces it: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36
// (KHTML, like Gecko) HeadlessChrome/156.0.0.0 Safari/537.36". "" when the version is unknown.
[[nodiscard]] std::string reduced_user_agent(std::string_view version);

// The fonts the full browser gives the CSS generic families by default on Linux, as the
// parameters of DevTools' Page.setFontFamilies: its own locale settings (Chromium 156), with
// faces of their own for Japanese, Korean, Chinese and Devanagari text. The headless shell has only
// the engine's defaults ('Courier New' for monospace, 'Script' for cursive, nothing per script),
// which fontconfig resolves to other faces wherever Liberation, Noto or a CJK set is installed; each
// of its pages is given these before anything is painted.
//
// They are given for each script the engine knows and not for text of no particular script: the
// screenshot (captureBeyondViewport) hands the page the browser's own preferences again, which puts
// the shell's defaults back for the latter and leaves the former. Text whose language the engine
// places in no script (lang="x-...") therefore keeps the shell's monospace and cursive faces, in
// layout and screenshot alike. A list that starts with a comma means its first installed face.
[[nodiscard]] const CdpJson& full_browser_font_families();

struct BrowserLaunchOptions {
  bool headless = true;
  // False: the full browser even where the headless shell would be chosen (an explicit choice of
  // binary still comes first).
  bool shell_allowed = true;
  // Set (by the launch) for a headless shell, to its version ("" when unknown). The shell sends by
  // default what the full browser does not: its full version in the User-Agent, and no
  // Accept-Language; it is told to send the full browser's defaults, and to hint its fonts as the
  // full browser does. Its helper processes are made to name the profile's folder on their
  // command lines, as the full browser's do.
  std::optional<std::string> shell_version;
  std::vector<std::string> switches;        // the caller's own, placed first in this order
  std::optional<std::string> proxy_server;  // a proxy URL; empty text counts as none
};

// The full argument list after the binary, in order: --headless, the caller's switches, the
// shell's User-Agent, languages, font hinting and log switches, --no-sandbox when running as root, the profile, the
// quiet-background switches, the proxy switches, --remote-debugging-pipe.
[[nodiscard]] std::vector<std::string> chromium_arguments(const BrowserLaunchOptions& options,
                                                          const std::filesystem::path& profile_dir);

class BrowserProcess {
 public:
  // Starts Chromium in a session of its own with a fresh temporary profile and connects to it.
  // The browser gets SIGKILL when the calling *thread* ends, so call this from a thread that
  // outlives the browser. Ignores SIGPIPE in this process (a dead browser must show up as a failed
  // write). Throws std::runtime_error when the binary is missing or cannot be started, or once
  // kill_all_browsers() has been called.
  static std::unique_ptr<BrowserProcess> launch(const BrowserLaunchOptions& options);

  // Same as close().
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  [[nodiscard]] DevToolsClient& client() { return *client_; }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] const std::filesystem::path& profile_dir() const { return profile_dir_; }
  [[nodiscard]] const std::filesystem::path& binary() const { return binary_; }

  // True while the browser's own process runs (reaping it once it has ended). A browser that was
  // killed shows here as soon as it has ended, before its DevTools client has read the end of its
  // pipe.
  [[nodiscard]] bool running() { return process_.alive(); }

  // Kills the browser's whole process group, reaps the browser, removes the profile. Idempotent.
  void close();

 private:
  BrowserProcess() = default;

  ChildProcess process_;
  bool registered_ = false;  // in the list that kill_all_browsers() reaches
  std::filesystem::path binary_;
  std::filesystem::path profile_dir_;  // removed by close(), once the browser has been reaped
  std::unique_ptr<DevToolsClient> client_;
};

// Sends SIGKILL to the process group of every browser this process has launched and not yet
// closed, and lets no other browser start in this process: a launch after it throws. A launch
// under way when it is called finishes first, and its browser is killed too. For a process that is
// ending; safe to call from any thread (the capture child's signal thread calls it on SIGTERM).
void kill_all_browsers() noexcept;

// Where temporary browser profiles go: $TMPDIR when set; else /dev/shm, where a profile of a few
// hundred files is made and removed in milliseconds rather than the half second it takes on disk;
// else the system's temporary folder.
[[nodiscard]] std::filesystem::path scratch_parent();

// Removes a folder tree, retrying for about a second while dying processes still write into it.
void remove_tree_patiently(const std::filesystem::path& path) noexcept;

}  // namespace skimrook
