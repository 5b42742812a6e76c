// skimrook-run: one run from the command line, with no window and no display. It runs the same
// pipeline as the window's Start Run, from the same configuration and fields, and shows the Live
// Log on standard error; standard output lists the files the run wrote.
//
// Threads: the main thread waits for the run's events and shows them; the run session's worker
// runs the pipeline; a signal thread turns SIGINT and SIGTERM into Stop (a second SIGINT ends the
// program at once). The two signals are blocked in every thread, so that only sigwait sees them.

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_process.h"
#include "cli_options.h"
#include "config_manager.h"
#include "files.h"
#include "local_time.h"
#include "run_session.h"
#include "run_watch.h"

namespace {

using namespace skimrook;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The run's session and what the signal thread keeps. Never destroyed: the signal thread may
// still look at it while the program ends.
struct SharedRun {
  explicit SharedRun(const cli::CliRun& settings) : session(settings.config, own_executable(), fs::current_path()) {}

  RunSession session;
  std::mutex signal_mutex;  // held while the signal thread acts, and when the run ends
  bool finished = false;    // the run is over: signals no longer stop it
  bool stopping = false;    // a first signal has asked for Stop
  std::thread stopper;      // carries out the first signal's Stop; joined when the run ends
};

// Standard error's progress line, redrawn in place on a terminal; nothing on a pipe.
class Terminal {
 public:
  Terminal() : tty_(::isatty(STDERR_FILENO) == 1) {}

  // One Live Log line, then `paths` on standard output, with the progress line cleared before
  // them and drawn again after them (on a terminal both outputs share the screen: a path written
  // after the progress line would stand at its end and be wiped by its next redraw).
  void log_line(const std::string& line, const std::vector<fs::path>& paths = {}) {
    clear();
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    for (const fs::path& path : paths) std::cout << path.string() << '\n';
    std::cout.flush();
    draw();
  }
  void progress(std::string text) {
    shown_ = std::move(text);
    draw();
  }
  void clear() {
    if (tty_ && !shown_.empty()) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  [[nodiscard]] bool tty() const { return tty_; }
  [[nodiscard]] static int width() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
  }

 private:
  void draw() {
    if (!tty_ || shown_.empty()) return;
    std::fputs(("\r\033[K" + shown_).c_str(), stderr);
    std::fflush(stderr);
  }

  bool tty_;
  std::string shown_;
};

// SIGINT and SIGTERM, as sigwait takes them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The first SIGINT or SIGTERM does what Stop does; a second SIGINT does what closing the window
// does: the capture child in progress is ended (its browser and folder with it) and the program
// ends at once.
void watch_signals(SharedRun& run) {
  const sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::lock_guard lock(run.signal_mutex);
    if (run.finished) continue;
    if (!run.stopping) {
      run.stopping = true;
      run.session.post(LogEvent{std::string("Stop requested by ") + (sig == SIGINT ? "SIGINT." : "SIGTERM.")});
      // Stop may wait up to about two seconds for the capture child to end. It runs on a thread of
      // its own, so that this one goes back to sigwait and a second SIGINT is taken at once.
      const StopSignal by = sig == SIGINT ? StopSignal::kSigint : StopSignal::kSigterm;
      run.stopper = std::thread([&run, by] { run.session.stop(by); });
      continue;
    }
    if (sig != SIGINT) continue;
    run.session.abandon();
    // The child is ended; its supervisor on the worker thread removes its folder (and ends any
    // helper of its browser still running). Wait for that, within a bound, but write no report.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (captures_in_progress() > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::isatty(STDERR_FILENO) == 1) std::fputs("\r\033[K", stderr);
    std::fputs("Ended at once by a second SIGINT; the run's reports were not written.\n", stderr);
    std::fflush(nullptr);
    std::_Exit(130);
  }
}

// Shows one event: a Live Log line on standard error, the paths it announces on standard output.
void show(const Event& event, Terminal& terminal) {
  const auto* log = std::get_if<LogEvent>(&event);
  if (log == nullptr) return;
  terminal.log_line("[" + now_clock() + "] " + log->message, log->saved);
}

int run(const cli::CliRun& settings) {
  auto* shared = new SharedRun(settings);  // never freed, see SharedRun
  SharedRun& run = *shared;
  cli::fill_live_settings(settings, run.session.live());

  std::thread(watch_signals, std::ref(run)).detach();
  (void)run.session.start(settings.request);

  Terminal terminal;
  cli::ProgressLine progress;
  cli::IncompletePages incomplete;
  const auto started = Clock::now();
  // On a terminal the progress line is drawn again twice a second, for its clock; elsewhere the
  // wait is only for the next event (bounded, so that a wait never overflows the clock).
  const auto redraw = std::chrono::milliseconds(500);
  auto next_draw = started;
  RunEndedEvent ended;
  for (;;) {
    const auto deadline = terminal.tty() ? next_draw : Clock::now() + std::chrono::hours(1);
    if (auto event = run.session.next_until(deadline)) {
      progress.see(*event);
      incomplete.see(*event);
      show(*event, terminal);
      if (const auto* end = std::get_if<RunEndedEvent>(&*event)) {
        ended = *end;
        break;
      }
    }
    if (terminal.tty() && Clock::now() >= next_draw) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
      terminal.progress(progress.text(elapsed, Terminal::width()));
      next_draw = Clock::now() + redraw;
    }
  }
  run.session.wait();
  if (ended.run_failure) terminal.log_line("Run failed: " + *ended.run_failure);
  // The last line: how many of the pages may be missing parts, taken from the page events.
  if (const auto line = incomplete.line()) terminal.log_line(*line);
  terminal.clear();

  std::thread stopper;
  {
    std::lock_guard lock(run.signal_mutex);
    run.finished = true;
    stopper = std::move(run.stopper);
  }
  if (stopper.joinable()) stopper.join();
  // A worker has no run of its own to account for: it ended idle or on a signal, or could not start.
  if (!settings.request.worker.empty()) return ended.run_failure ? 1 : 0;
  return cli::exit_status(ended);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto child_status = start_program()) return *child_status;

  // Before any thread starts, so that every thread inherits the mask.
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const Result<cli::CliOptions> parsed = cli::parse_command_line(args);
  if (!parsed.ok()) {
    std::cerr << "skimrook-run: " << parsed.error() << "\nTry 'skimrook-run --help'." << std::endl;
    return 2;
  }
  const cli::CliOptions& options = parsed.value();
  if (options.help) {
    std::cout << cli::usage_text();
    return 0;
  }
  if (options.version) {
    std::cout << "skimrook-run " << SKIMROOK_VERSION << std::endl;
    return 0;
  }

  const Result<cli::CliRun> prepared = cli::prepare_run(options, config_path());
  if (!prepared.ok()) {
    std::cerr << "skimrook-run: " << prepared.error() << std::endl;
    return 2;
  }
  return run(prepared.value());
}
