#pragma once
// The main window: a Tk top-level with a dark theme, four tabs of settings on the left and the
// results panel (status, progress, Captured Pages table, Live Log) on the right.
//
// Threads: everything here runs on the window thread, the one that built the SkimrookApp and owns
// its Tcl interpreter, except the members documented as shared with the worker thread (session,
// cfg, live, fields and _emit).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_process.h"
#include "config_manager.h"
#include "field_reading.h"
#include "http_client.h"
#include "live_settings.h"
#include "run_request.h"
#include "run_session.h"
#include "run_state.h"
#include "tcl_interp.h"

namespace skimrook {

class PagesTable;

// Where the window keeps its settings; the program uses config_path() and app_dir(), tests
// point these at a sandbox folder.
struct AppOptions {
  std::filesystem::path config_file;  // the .config.json loaded at start and written by saves
  std::filesystem::path app_dir;      // first Output Base Dir and the directory chooser's fallback
  std::filesystem::path executable;   // the program's own executable, started again per capture
};

// The options of the real program: config_path(), app_dir() and /proc/self/exe resolved.
[[nodiscard]] AppOptions default_app_options();

// Tk path names of the widgets other code and tests address.
namespace widgets {
inline constexpr const char* kRoot = ".root";
inline constexpr const char* kLeft = ".root.left";
inline constexpr const char* kRight = ".root.right";
inline constexpr const char* kNotebook = ".root.left.nb";
inline constexpr const char* kTabGeneral = ".root.left.nb.general";
inline constexpr const char* kTabTor = ".root.left.nb.tor";
inline constexpr const char* kTabBrowser = ".root.left.nb.browser";
inline constexpr const char* kTabCrawl = ".root.left.nb.crawl";
inline constexpr const char* kOutputDirEntry = ".root.left.nb.general.outdir.entry";
inline constexpr const char* kBrowseButton = ".root.left.nb.general.outdir.browse";
inline constexpr const char* kStartButton = ".root.left.nb.general.buttons.start";
inline constexpr const char* kStopButton = ".root.left.nb.general.buttons.stop";
inline constexpr const char* kSaveButton = ".root.left.nb.general.buttons.save";
inline constexpr const char* kRotateButton = ".root.left.nb.general.buttons.rotate";
inline constexpr const char* kStatusLabel = ".root.right.top.status";
inline constexpr const char* kProgressBar = ".root.right.top.progress";
inline constexpr const char* kPagesFrame = ".root.right.pages";
inline constexpr const char* kTree = ".root.right.pages.tree";
inline constexpr const char* kTreeVscroll = ".root.right.pages.scroll";
inline constexpr const char* kTreeHscroll = ".root.right.pages.hscroll";
inline constexpr const char* kRowMenu = ".root.right.pages.menu";
inline constexpr const char* kLogFrame = ".root.right.log";
inline constexpr const char* kLogText = ".root.right.log.text";
inline constexpr const char* kLogVscroll = ".root.right.log.scroll";
}  // namespace widgets

class SkimrookApp {
 public:
  // Builds the whole window (not yet mapped; the event loop shows it). Throws std::runtime_error
  // naming the failure when there is no display, the configuration cannot be loaded, a section
  // the window reads is missing or not an object, or a boolean field gets a value it cannot take.
  explicit SkimrookApp(AppOptions options);
  ~SkimrookApp();
  SkimrookApp(const SkimrookApp&) = delete;
  SkimrookApp& operator=(const SkimrookApp&) = delete;

  // Runs the Tk event loop until the main window is closed.
  void mainloop();

  // The interpreter behind the window (window thread only); tests drive the window through it.
  [[nodiscard]] tcl::Interp& interp() { return *interp_; }
  [[nodiscard]] const AppOptions& options() const { return options_; }

  // ---- Settings (settings_tabs.cpp) ----
  // Copies the fields into cfg and saves it. On any failure shows the modal "Save Config Failed"
  // box with the failure's text and returns false once it is closed; steps done before the
  // failure stay done. Returns true when the file was written.
  bool save_ui_to_config();
  // The fields a run reads once, as they stand now. Any thread: it reads `fields`.
  [[nodiscard]] RunRequest _run_request() const;

  // ---- Results panel (results_panel.cpp) ----
  // Appends "[HH:MM:SS] message" and a line break to the Live Log and scrolls to its end.
  void _log(std::string_view message);
  // Puts one run event at the tail of the session's queue. Any thread; never blocks, never throws.
  void _emit(Event item) noexcept;
  // Drains the session's queue into the widgets, then schedules itself 150 ms later.
  void _poll_log_queue();

  // ---- Opening what a run produced (open_actions.cpp) ----
  // Each hands its target to the desktop's opener (desktop_opener()) as one argument. What cannot
  // be opened becomes one Live Log line, never a dialog.
  // The PNG of the table row `item`; a missing or empty file is only logged.
  void _open_row_screenshot(const std::string& item);
  // The page of row `item` in the ordinary browser: http and https only, and while "Use Tor SOCKS
  // Proxy" is on only after the user has agreed that the site would see the real address.
  void _open_row_page(const std::string& item);
  // Puts the URL of row `item` on the clipboard.
  void _copy_row_url(const std::string& item);
  // Rebuilds the right-click menu for row `item`: "Open screenshot" only when its PNG is there.
  void _fill_row_menu(const std::string& item);
  // The report of the last run that wrote one (status line double-click); nothing before that.
  void _open_report();

  // ---- Run control (run_control.cpp) ----
  void start_run();
  void stop_run();
  void rotate_now();
  // Called once the event loop has ended: ends a capture child that is still running.
  void _on_window_closed();

  // ---- State shared with the worker thread ----
  // The runs: their event queue, stop flag, slots and worker thread (see run_session.h).
  RunSession session;
  // The in-memory configuration, the session's.
  GuardedConfig& cfg = session.config();
  // The fields a run reads again while it runs, refreshed by the same write traces as `fields`.
  LiveSettings& live = session.live();
  // Live copy of every field variable, refreshed by write traces; safe to read from any thread.
  FieldMirror fields;

  // Widget paths of the results panel.
  const std::string tree = widgets::kTree;
  const std::string log_text = widgets::kLogText;

  // Names of the polling interval and the built-in start URL.
  static constexpr int kPollIntervalMs = 150;
  static constexpr const char* kDefaultStartUrl = skimrook::kDefaultStartUrl;

 private:
  // theme.cpp
  void _apply_cyber_theme();
  // skimrook_app.cpp
  void _build_ui();
  void _install_error_handlers();
  // Registers a Tcl command that runs `fn` as a button or timer handler: a failure escaping it is
  // written to standard error and the window goes on.
  void _handler(const std::string& command, const std::string& what, std::function<void()> fn);
  // The same for a command that takes arguments.
  void _handler_with_args(const std::string& command, const std::string& what,
                          std::function<void(const std::vector<std::string>&)> fn);
  // settings_tabs.cpp
  void _build_vars();
  void _build_left_panel(const std::string& parent);
  void _load_config_to_ui();
  void _pick_output_dir();
  // results_panel.cpp
  void _build_right_panel(const std::string& parent);
  // One event of each kind into its widget.
  void _show_event(const LogEvent& event);
  void _show_event(const StatusEvent& event);
  void _show_event(const ProgressEvent& event);
  void _show_event(const PageEvent& event);
  void _show_event(const CaptureStartedEvent& event);
  void _show_event(const RunEndedEvent& event);
  // open_actions.cpp
  void _install_open_actions();
  void _open_with_desktop(const std::string& what, const std::string& target);
  [[nodiscard]] std::string _row_value(const std::string& item, const char* column);

  // The report of the last log line that carried one; empty until a run wrote one.
  std::string report_path_;

  AppOptions options_;
  // The Captured Pages table's rows (pages_table.h). Made with the right panel; declared before
  // the interpreter so that it outlives it: the table's command belongs to the interpreter.
  std::unique_ptr<PagesTable> table_;
  std::unique_ptr<tcl::Interp> interp_;
};

// Builds the window with default_app_options() and runs it until it is closed. Start-up failures
// go to standard error with a non-zero return. Returns the process exit status.
int run_skimrook_window();

}  // namespace skimrook
