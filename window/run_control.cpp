// Run control: Start Run, Stop and Rotate Now, the worker thread's body, and what happens to a
// running capture child when the window closes.

#include <filesystem>
#include <iostream>

#include "run_pipeline.h"
#include "skimrook_app.h"
#include "tor_utils.h"
#include "utf8.h"

namespace skimrook {

void SkimrookApp::start_run() {
  if (worker_running.load()) {
    interp_->eval(
        "tk_messageBox -parent . -type ok -icon info -title {Already Running} "
        "-message {A run is already in progress.}");
    return;
  }
  // The previous worker has sent its last event; reap its thread before starting the next one.
  if (worker_thread.joinable()) worker_thread.join();

  stop_flag.clear();
  report_path_.clear();
  interp_->eval(tree + " delete [" + tree + " children {}]");
  interp_->eval(log_text + " delete 1.0 end");
  interp_->set_var("progress_var", "0.0");
  interp_->set_var("status_var", "Starting run...");

  // A failed save shows its modal box; the run starts once the box is closed.
  (void)save_ui_to_config();

  worker_running.store(true);
  worker_thread = std::thread([this] {
    _run_pipeline();
    worker_running.store(false);
  });
}

void SkimrookApp::stop_run() {
  stop_flag.set();
  interp_->set_var("status_var", "Stop requested...");
  _log("Stop requested by user.");
  skimrook::stop_run(stop_flag, active_client, active_capture_process);
}

void SkimrookApp::rotate_now() {
  const TorControlFields control = live.tor_control();
  const std::string host = trim(control.host);
  // A port that is not a whole number ends the handler here: its text goes to standard error and
  // nothing in the window changes.
  const long long port = control.port.get();
  const auto [ok, message] = rotate_tor_identity(host, port, control.password);
  (void)ok;
  _log(message);
  interp_->set_var("status_var", message);
}

void SkimrookApp::_run_pipeline() {
  const RunRequest request = _run_request();
  RunContext ctx{request,
                 live,
                 cfg,
                 log_queue,
                 stop_flag,
                 active_client,
                 active_capture_process,
                 options_.executable,
                 std::filesystem::current_path()};
  try {
    run_pipeline(ctx);
  } catch (const std::exception& e) {
    std::cerr << "Run failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Run failed: unknown error" << std::endl;
  }
}

void SkimrookApp::_on_window_closed() {
  // The program is about to end: keep the abandoned worker from starting another child, then end
  // a capture child that is still running with SIGTERM and wait for it (killed if it will not end).
  abandon_run(stop_flag, active_capture_process);
}

}  // namespace skimrook
