#include "skimrook_app.h"

#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "files.h"
#include "pages_table.h"

namespace skimrook {

AppOptions default_app_options() { return AppOptions{config_path(), app_dir(), own_executable()}; }

SkimrookApp::SkimrookApp(AppOptions options)
    : session(Json::object(), options.executable, std::filesystem::current_path()),
      options_(std::move(options)),
      interp_(std::make_unique<tcl::Interp>()) {
  // The toolkit's top-level window.
  try {
    interp_->init_tk();
  } catch (const tcl::TclError& e) {
    throw std::runtime_error(std::string("cannot open the window: ") + e.what());
  }
  _install_error_handlers();

  // Title, size only (the window manager places it), minimum size.
  interp_->eval("wm title . {Skimrook Version 1.2}\nwm geometry . 1200x820\nwm minsize . 980 700");

  // The dark palette on the clam theme, before any widget is made.
  _apply_cyber_theme();

  // The configuration for the program's life.
  try {
    Config loaded = load_config(options_.config_file);
    cfg.with([&](Json& doc) { doc = std::move(loaded); });
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot load the configuration: ") + e.what());
  }

  // The session's queue, stop flag and slots start empty, with no worker.

  // The field variables, the widgets, then the loaded settings copied into the fields.
  _build_vars();
  _build_ui();
  _load_config_to_ui();

  // The first poll of the worker's events; each poll schedules the next.
  interp_->after(kPollIntervalMs, [this] { _poll_log_queue(); });
}

SkimrookApp::~SkimrookApp() {
  if (session.running()) {
    // Destroying the window object while a run is live (tests do): stop the run and wait for it,
    // so that no run outlives the window that started it. Closing the window in the program does
    // not come here (run_skimrook_window).
    session.stop();
    _on_window_closed();
  }
  session.wait();
}

void SkimrookApp::_install_error_handlers() {
  interp_->eval("namespace eval ::skimrook {}");
  // Failures of Tcl scripts run from the event loop (bindings, -command scripts, after scripts)
  // go to standard error instead of Tk's error dialog; the window goes on.
  interp_->create_command("::skimrook::background_error", [](const std::vector<std::string>& args) {
    std::cerr << "Error in window callback: " << (args.empty() ? std::string("unknown error") : args[0]) << std::endl;
    return std::string();
  });
  interp_->eval("interp bgerror {} ::skimrook::background_error");
}

void SkimrookApp::_handler(const std::string& command, const std::string& what, std::function<void()> fn) {
  _handler_with_args(command, what, [fn = std::move(fn)](const std::vector<std::string>&) { fn(); });
}

void SkimrookApp::_handler_with_args(const std::string& command, const std::string& what,
                                     std::function<void(const std::vector<std::string>&)> fn) {
  interp_->create_command(command, [what, fn = std::move(fn)](const std::vector<std::string>& args) {
    try {
      fn(args);
    } catch (const std::exception& e) {
      std::cerr << "Error in " << what << ": " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Error in " << what << ": unknown failure" << std::endl;
    }
    return std::string();
  });
}

void SkimrookApp::_build_ui() {
  const std::string root = widgets::kRoot;
  const std::string left = widgets::kLeft;
  const std::string right = widgets::kRight;
  interp_->eval("ttk::frame " + root +
                " -padding 10\n"
                "pack " +
                root +
                " -fill both -expand 1\n"
                "grid columnconfigure " +
                root +
                " 0 -weight 0\n"
                "grid columnconfigure " +
                root +
                " 1 -weight 1\n"
                "grid rowconfigure " +
                root +
                " 0 -weight 1\n"
                "ttk::frame " +
                left +
                "\n"
                "grid " +
                left +
                " -row 0 -column 0 -sticky nsw -padx {0 10}\n"
                "ttk::frame " +
                right +
                "\n"
                "grid " +
                right + " -row 0 -column 1 -sticky nsew\n");
  _build_left_panel(left);
  _build_right_panel(right);
}

void SkimrookApp::mainloop() {
  while (Tk_MainWindow(interp_->raw()) != nullptr) {
    Tcl_DoOneEvent(TCL_ALL_EVENTS);
  }
}

int run_skimrook_window() {
  std::unique_ptr<SkimrookApp> app;
  try {
    app = std::make_unique<SkimrookApp>(default_app_options());
  } catch (const std::exception& e) {
    std::cerr << "Skimrook could not start: " << e.what() << std::endl;
    return 1;
  }
  app->mainloop();
  app->_on_window_closed();
  if (app->session.running()) {
    // The program ends without waiting for a run in progress; its reports may not be written.
    // Skip every destructor: the worker still runs, and the program's static objects must stay.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace skimrook
