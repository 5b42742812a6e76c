// Run control: Start Run, Stop and Rotate Now through the window's run session, and what happens
// to a running capture child when the window closes.

#include "pages_table.h"
#include "skimrook_app.h"
#include "tor_utils.h"
#include "utf8.h"

namespace skimrook {

void SkimrookApp::start_run() {
  if (session.running()) {
    interp_->eval(
        "tk_messageBox -parent . -type ok -icon info -title {Already Running} "
        "-message {A run is already in progress.}");
    return;
  }
  session.stop_flag().clear();
  report_path_.clear();
  table_->clear();
  interp_->eval(log_text + " delete 1.0 end");
  interp_->set_var("progress_var", "0.0");
  interp_->set_var("status_var", "Starting run...");

  // A failed save shows its modal box; the run starts once the box is closed.
  (void)save_ui_to_config();

  // The fields as they stand once the save is done, read on this thread: the run takes them as
  // its request.
  (void)session.start(_run_request());
}

void SkimrookApp::stop_run() {
  interp_->set_var("status_var", "Stop requested...");
  _log("Stop requested by user.");
  // Raises the flag, closes the client and ends the capture children (up to about two seconds).
  session.stop();
}

void SkimrookApp::rotate_now() {
  const TorControlFields control = live.tor_control();
  const std::string host = trim(control.host);
  // A port that is not a whole number ends the handler here: its text goes to standard error and
  // nothing in the window changes.
  const long long port = control.port.value();
  // The message says whether it worked; the window shows it either way.
  const TorRotation rotation = rotate_tor_identity(host, port, control.password);
  _log(rotation.message);
  interp_->set_var("status_var", rotation.message);
}

void SkimrookApp::_on_window_closed() {
  // The program is about to end: keep the abandoned worker from starting another child, then end
  // a capture child that is still running with SIGTERM and wait for it (killed if it will not end).
  session.abandon();
}

}  // namespace skimrook
