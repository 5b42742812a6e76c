// The left panel: the field variables, the four settings tabs, copying the configuration into the
// fields at start-up and back into the file on Save Config, and the folder chooser.

#include <array>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_fields.h"
#include "skimrook_app.h"

namespace skimrook {
namespace {

// The window's own variables beside the run's fields (run_fields.h): the status line and the
// progress bar, with their values at creation. Made after the fields, never saved.
struct WindowVar {
  // The widgets bind to this Tcl variable by name inside the right panel's script, so a rename has
  // to be made there and in each set_var call as well.
  const char* name;
  const char* initial;
};
// The outer braces belong to std::array, the next pair to the array it wraps, and the inner pairs
// to one WindowVar each.
constexpr std::array<WindowVar, 2> kWindowVars{{{"status_var", "Ready."}, {"progress_var", "0.0"}}};

// Row builders for the tabs: a field row puts a label in column 0 and an entry in column 1; a
// checkbutton row spans both columns. Both keep 4 pixels above and below.
constexpr const char* kRowProcs = R"tcl(
namespace eval ::skimrook {
  proc field_row {tab row label name var args} {
    ttk::label $tab.${name}_label -text $label
    grid $tab.${name}_label -row $row -column 0 -sticky w -pady 4
    ttk::entry $tab.$name -textvariable $var {*}$args
    grid $tab.$name -row $row -column 1 -sticky ew -pady 4
  }
  proc check_row {tab row label name var} {
    ttk::checkbutton $tab.$name -text $label -variable $var -onvalue 1 -offvalue 0
    grid $tab.$name -row $row -column 0 -columnspan 2 -sticky w -pady 4
  }
}
)tcl";

// The General tab's Output Base Dir row and its button row.
constexpr const char* kGeneralExtrasScript = R"tcl({tab} {
  ttk::label $tab.outdir_label -text "Output Base Dir"
  grid $tab.outdir_label -row 1 -column 0 -sticky w -pady 4
  ttk::frame $tab.outdir
  grid $tab.outdir -row 1 -column 1 -sticky ew -pady 4
  grid columnconfigure $tab.outdir 0 -weight 1
  ttk::entry $tab.outdir.entry -textvariable output_dir_var
  grid $tab.outdir.entry -row 0 -column 0 -sticky ew
  ttk::button $tab.outdir.browse -text Browse -command ::skimrook::pick_output_dir
  grid $tab.outdir.browse -row 0 -column 1 -padx {6 0}

  ttk::frame $tab.buttons
  grid $tab.buttons -row 5 -column 0 -columnspan 2 -sticky ew -pady {12 6}
  foreach {i name text command} {
    0 start  "Start Run"   ::skimrook::start_run
    1 stop   "Stop"        ::skimrook::stop_run
    2 save   "Save Config" ::skimrook::save_ui_to_config
    3 rotate "Rotate Now"  ::skimrook::rotate_now
  } {
    grid columnconfigure $tab.buttons $i -weight 1
    ttk::button $tab.buttons.$name -text $text -command $command
    grid $tab.buttons.$name -row 0 -column $i -sticky ew -padx 2
  }
})tcl";

}  // namespace

// Has to run before the widgets are built and the configuration is loaded: from here on, a write
// to a field variable, whether typed or made by set_var, passes through its trace into `fields`
// and, where there is a setter, into `live`. That is how the worker gets values without touching
// the interpreter.
void SkimrookApp::_build_vars() {
  const auto make = [this](const std::string& name, LiveSetter to_live, const std::string& initial) {
    // The trace goes on first so the mirror sees the value at creation too.
    interp_->set_var(name, "");
    // The name and the setter are captured by copy because the trace goes on firing long after
    // this call has returned.
    interp_->trace_writes(name, [this, name, to_live](const std::string& value) {
      fields.set(name, value);
      if (to_live != nullptr) to_live(live, value);
    });
    interp_->set_var(name, initial);
  };
  for (const RunField& field : run_fields()) {
    // A null fallback marks a field that starts as the application folder, a path known only at
    // run time.
    make(field.name, field.live, field.fallback != nullptr ? field.fallback : options_.app_dir.string());
  }
  // These two get no live setter, so their writes reach only the mirror.
  for (const WindowVar& var : kWindowVars) make(var.name, nullptr, var.initial);
}

void SkimrookApp::_build_left_panel(const std::string& parent) {
  tcl::Interp& tcl = *interp_;
  const std::string nb = widgets::kNotebook;
  tcl.eval("ttk::notebook " + nb + "\npack " + nb + " -in " + parent + " -fill both -expand 1");

  const std::pair<const char*, const char*> tabs[] = {{widgets::kTabGeneral, "General"},
                                                      {widgets::kTabTor, "Tor"},
                                                      {widgets::kTabBrowser, "Browser"},
                                                      {widgets::kTabCrawl, "Crawl"}};
  for (const auto& [tab, title] : tabs) {
    tcl.eval(std::string("ttk::frame ") + tab + " -padding 10\n" + nb + " add " + tab + " -text " + title +
             "\ngrid columnconfigure " + tab + " 0 -weight 0\ngrid columnconfigure " + tab + " 1 -weight 1");
  }
  tcl.eval(nb + " select 0");

  tcl.eval(kRowProcs);
  auto field = [&](const char* tab, int row, const char* label, const char* name, const char* var,
                   const char* options = "") {
    tcl.eval("::skimrook::field_row " + std::string(tab) + " " + std::to_string(row) + " " + tcl::quote(label) + " " +
             name + " " + var + " " + options);
  };
  auto check = [&](const char* tab, int row, const char* label, const char* name, const char* var) {
    tcl.eval("::skimrook::check_row " + std::string(tab) + " " + std::to_string(row) + " " + tcl::quote(label) + " " +
             name + " " + var);
  };

  _handler("::skimrook::pick_output_dir", "Browse", [this] { _pick_output_dir(); });
  _handler("::skimrook::start_run", "Start Run", [this] { start_run(); });
  _handler("::skimrook::stop_run", "Stop", [this] { stop_run(); });
  _handler("::skimrook::save_ui_to_config", "Save Config", [this] { (void)save_ui_to_config(); });
  _handler("::skimrook::rotate_now", "Rotate Now", [this] { rotate_now(); });

  const char* general = widgets::kTabGeneral;
  field(general, 0, "Start URL", "url", "url_var", "-width 40");
  tcl.eval("apply " + tcl::quote(kGeneralExtrasScript) + " " + general);
  field(general, 2, "User-Agent", "ua", "ua_var");
  check(general, 3, "Use Tor SOCKS Proxy", "proxy_enabled", "proxy_enabled_var");
  check(general, 4, "Rotate Tor identity before each page", "rotate", "rotate_var");

  const char* tor = widgets::kTabTor;
  field(tor, 0, "SOCKS Proxy", "proxy", "proxy_var");
  field(tor, 1, "Control Host", "control_host", "control_host_var");
  field(tor, 2, "Control Port", "control_port", "control_port_var");
  field(tor, 3, "Control Password", "password", "password_var", "-show *");

  const char* browser = widgets::kTabBrowser;
  field(browser, 0, "Viewport Width", "width", "width_var");
  field(browser, 1, "Min Height", "min_height", "min_height_var");
  field(browser, 2, "Max Height", "max_height", "max_height_var");
  field(browser, 3, "Timeout (ms)", "timeout", "timeout_var");

  const char* crawl = widgets::kTabCrawl;
  check(crawl, 0, "Follow links", "follow_links", "follow_links_var");
  check(crawl, 1, "Same domain only", "same_domain", "same_domain_var");
  check(crawl, 2, "Download scrapeable files", "downloads", "downloads_var");
  field(crawl, 3, "Max Depth", "max_depth", "max_depth_var");
  field(crawl, 4, "Max Pages", "max_pages", "max_pages_var");
}

// Each set_var fires the write trace, so loading also refreshes `fields` and `live`. An exception
// here leaves the constructor and ends start-up.
void SkimrookApp::_load_config_to_ui() {
  const Json doc = cfg.snapshot();
  const std::string where = options_.config_file.string();
  check_field_sections(doc, where);
  for (const RunField& field : run_fields()) {
    // A field without a section has no place in the file and keeps the value _build_vars gave it.
    if (field.section == nullptr) continue;
    interp_->set_var(field.name, field_text_from_config(field, doc, where));
  }
}

bool SkimrookApp::save_ui_to_config() {
  try {
    // One key at a time, so that a failure part-way leaves the earlier copies in place. A key the
    // section lacks is appended at its end; an existing key keeps its place.
    for (const RunField& field : run_fields()) {
      if (field.section == nullptr) continue;
      // Converted before the document is touched, so text that cannot be converted leaves this key
      // as it was.
      Json value = field_config_value(field, interp_->get_var(field.name));
      cfg.with([&](Json& doc) { doc.at(field.section)[field.key] = std::move(value); });
    }
    // Reached only when every field was converted; after an earlier failure the file is not
    // written, though cfg already holds the keys copied so far.
    save_config(cfg.snapshot(), options_.config_file);
    _log("Configuration saved to .config.json");
    return true;
  } catch (const std::exception& e) {
    // The box is itself a script that can fail. Catching that here keeps the exception from
    // reaching start_run, which ignores the result and goes on to start the worker.
    try {
      interp_->eval("tk_messageBox -parent . -type ok -icon error -title {Save Config Failed} -message " +
                    tcl::quote(e.what()));
    } catch (const std::exception& box_error) {
      std::cerr << "Save Config failed: " << e.what() << " (the message box failed too: " << box_error.what() << ")"
                << std::endl;
    }
    return false;
  }
}

// Runs on the worker thread, called from _run_pipeline, so it reads the mirror and must not use
// interp_, which belongs to the window thread.
RunRequest SkimrookApp::_run_request() const {
  RunRequest request;
  for (const RunField& field : run_fields()) set_request_field(field, fields.text(field.name), request);
  return request;
}

void SkimrookApp::_pick_output_dir() {
  std::string start = interp_->get_var("output_dir_var");
  if (start.empty()) start = options_.app_dir.string();
  // With -mustexist 0 a folder that does not exist yet can be chosen. The path is quoted so that
  // spaces or brackets in it are not read as Tcl syntax.
  const std::string chosen =
      interp_->eval("tk_chooseDirectory -parent . -mustexist 0 -initialdir " + tcl::quote(start));
  // Cancelling the dialog gives an empty string, and the field then stays as it was. A chosen
  // folder reaches the mirror at once but the file only on the next save.
  if (!chosen.empty()) interp_->set_var("output_dir_var", chosen);
}

}  // namespace skimrook
