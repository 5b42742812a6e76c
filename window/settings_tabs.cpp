// The left panel: the field variables, the four settings tabs, copying the configuration into the
// fields at start-up and back into the file on Save Config, and the folder chooser.

#include <array>
#include <iostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "skimrook_app.h"
#include "utils.h"

namespace skimrook {
namespace {

// How a field's text is read and saved: a text (saved trimmed), the Tor control password (saved as
// typed), a checkbutton, a whole number (read the way Tcl reads it), the progress bar's real.
enum class FieldKind { text, password, boolean, whole, real };

// Where a run's request takes a field's value, if it does.
using RequestMember =
    std::variant<std::monostate, std::string RunRequest::*, bool RunRequest::*, Setting<long long> RunRequest::*>;

// How the live settings take a field's value, if a run reads it again while it runs.
using LiveSetter = void (*)(LiveSettings&, const std::string&);

// One window variable: its kind and value at creation; when the configuration fills it, where from
// and the fallback for a missing key; where a run takes it. Listed in the order Save Config copies
// them into the configuration (and _load_config_to_ui fills them); the widgets are placed in
// _build_left_panel.
struct FieldVar {
  const char* name;
  FieldKind kind;
  const char* section;  // nullptr: not filled from the configuration
  const char* key;
  // Text form. The value at creation, and the one a key missing from the configuration gives;
  // nullptr: the app directory (only for a field the configuration does not fill).
  const char* fallback;
  RequestMember request;
  LiveSetter live;
};

constexpr RequestMember kNoRequest{};

constexpr std::array<FieldVar, 20> kFieldVars{{
    {"url_var", FieldKind::text, nullptr, nullptr, SkimrookApp::default_start_url, &RunRequest::start_url, nullptr},
    {"output_dir_var", FieldKind::text, nullptr, nullptr, nullptr, &RunRequest::output_dir, nullptr},
    {"ua_var", FieldKind::text, "browser", "user_agent", "", &RunRequest::user_agent, nullptr},
    {"proxy_enabled_var", FieldKind::boolean, "tor", "enabled", "1", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_tor_enabled(read_check_box(v)); }},
    {"rotate_var", FieldKind::boolean, "tor", "rotate_before_each_page", "0", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_rotate_before_each_page(read_check_box(v)); }},
    {"proxy_var", FieldKind::text, "tor", "socks_proxy", "socks5://127.0.0.1:9050", &RunRequest::socks_proxy, nullptr},
    {"control_host_var", FieldKind::text, "tor", "control_host", "127.0.0.1", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_control_host(v); }},
    {"control_port_var", FieldKind::whole, "tor", "control_port", "9051", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_control_port(read_whole_field(v)); }},
    {"password_var", FieldKind::password, "tor", "password", "", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_control_password(v); }},
    {"width_var", FieldKind::whole, "browser", "viewport_width", "1440", &RunRequest::viewport_width, nullptr},
    {"min_height_var", FieldKind::whole, "browser", "min_height", "900", &RunRequest::min_height, nullptr},
    {"max_height_var", FieldKind::whole, "browser", "max_height", "20000", &RunRequest::max_height, nullptr},
    {"timeout_var", FieldKind::whole, "browser", "timeout_ms", "30000", &RunRequest::timeout_ms, nullptr},
    {"follow_links_var", FieldKind::boolean, "crawl", "follow_links", "0", &RunRequest::follow_links, nullptr},
    {"same_domain_var", FieldKind::boolean, "crawl", "same_domain_only", "1", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_same_domain_only(read_check_box(v)); }},
    {"max_depth_var", FieldKind::whole, "crawl", "max_depth", "1", &RunRequest::max_depth, nullptr},
    {"max_pages_var", FieldKind::whole, "crawl", "max_pages", "25", &RunRequest::max_pages, nullptr},
    {"downloads_var", FieldKind::boolean, "downloads", "enabled", "0", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_download_files(read_check_box(v)); }},
    {"status_var", FieldKind::text, nullptr, nullptr, "Ready.", kNoRequest, nullptr},
    {"progress_var", FieldKind::real, nullptr, nullptr, "0.0", kNoRequest, nullptr},
}};

constexpr std::array<const char*, 4> kSections{"tor", "browser", "crawl", "downloads"};

// How a text or whole-number field shows a configuration value.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return dump_json(value);
  if (value.is_null()) return "";
  return value.dump();  // arrays and objects show as compact JSON
}

// How a checkbutton takes a configuration value: true/false, a whole number (0 is off), or a text
// Tcl reads as a boolean. Anything else fails with Tcl's boolean message.
std::string boolean_form(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump() == "0" ? "0" : "1";
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  return read_boolean(text) ? "1" : "0";
}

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

void SkimrookApp::_build_vars() {
  for (const FieldVar& field : kFieldVars) {
    const std::string name = field.name;
    // The trace goes on first so the mirror sees the value at creation too.
    interp_->set_var(name, "");
    interp_->trace_writes(name, [this, name, to_live = field.live](const std::string& value) {
      fields.set(name, value);
      if (to_live != nullptr) to_live(live, value);
    });
    interp_->set_var(name, field.fallback != nullptr ? field.fallback : options_.app_dir.string());
  }
}

void SkimrookApp::_build_left_panel(const std::string& parent) {
  tcl::Interp& tcl = *interp_;
  const std::string nb = widgets::notebook;
  tcl.eval("ttk::notebook " + nb + "\npack " + nb + " -in " + parent + " -fill both -expand 1");

  const std::pair<const char*, const char*> tabs[] = {{widgets::tab_general, "General"},
                                                      {widgets::tab_tor, "Tor"},
                                                      {widgets::tab_browser, "Browser"},
                                                      {widgets::tab_crawl, "Crawl"}};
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

  const char* general = widgets::tab_general;
  field(general, 0, "Start URL", "url", "url_var", "-width 40");
  tcl.eval("apply " + tcl::quote(kGeneralExtrasScript) + " " + general);
  field(general, 2, "User-Agent", "ua", "ua_var");
  check(general, 3, "Use Tor SOCKS Proxy", "proxy_enabled", "proxy_enabled_var");
  check(general, 4, "Rotate Tor identity before each page", "rotate", "rotate_var");

  const char* tor = widgets::tab_tor;
  field(tor, 0, "SOCKS Proxy", "proxy", "proxy_var");
  field(tor, 1, "Control Host", "control_host", "control_host_var");
  field(tor, 2, "Control Port", "control_port", "control_port_var");
  field(tor, 3, "Control Password", "password", "password_var", "-show *");

  const char* browser = widgets::tab_browser;
  field(browser, 0, "Viewport Width", "width", "width_var");
  field(browser, 1, "Min Height", "min_height", "min_height_var");
  field(browser, 2, "Max Height", "max_height", "max_height_var");
  field(browser, 3, "Timeout (ms)", "timeout", "timeout_var");

  const char* crawl = widgets::tab_crawl;
  check(crawl, 0, "Follow links", "follow_links", "follow_links_var");
  check(crawl, 1, "Same domain only", "same_domain", "same_domain_var");
  check(crawl, 2, "Download scrapeable files", "downloads", "downloads_var");
  field(crawl, 3, "Max Depth", "max_depth", "max_depth_var");
  field(crawl, 4, "Max Pages", "max_pages", "max_pages_var");
}

void SkimrookApp::_load_config_to_ui() {
  const Json doc = cfg.snapshot();
  const std::string where = options_.config_file.string();
  if (!doc.is_object()) throw std::runtime_error("the configuration " + where + " is not a JSON object");
  for (const char* section : kSections) {
    if (!doc.contains(section)) {
      throw std::runtime_error("the configuration " + where + " has no \"" + section + "\" section");
    }
    if (!doc.at(section).is_object()) {
      throw std::runtime_error("the \"" + std::string(section) + "\" section of the configuration " + where +
                               " is not an object");
    }
  }
  for (const FieldVar& field : kFieldVars) {
    if (field.section == nullptr) continue;
    const Json& section = doc.at(field.section);
    std::string value = field.fallback;
    if (section.contains(field.key)) {
      const Json& stored = section.at(field.key);
      if (field.kind == FieldKind::boolean) {
        try {
          value = boolean_form(stored);
        } catch (const std::runtime_error& e) {
          throw std::runtime_error(std::string(field.section) + "." + field.key + " in the configuration " + where +
                                   ": " + e.what());
        }
      } else {
        value = text_form(stored);
      }
    }
    interp_->set_var(field.name, value);
  }
}

bool SkimrookApp::save_ui_to_config() {
  try {
    // One key at a time, so that a failure part-way leaves the earlier copies in place. A key the
    // section lacks is appended at its end; an existing key keeps its place.
    for (const FieldVar& field : kFieldVars) {
      if (field.section == nullptr) continue;
      const std::string text = interp_->get_var(field.name);
      Json value;
      switch (field.kind) {
        case FieldKind::text:
          value = trim(text);
          break;
        case FieldKind::password:
          value = text;
          break;
        case FieldKind::boolean:
          value = read_check_box(text);
          break;
        case FieldKind::whole:
          value = read_whole_number(text);
          break;
        case FieldKind::real:
          continue;
      }
      cfg.with([&](Json& doc) { doc.at(field.section)[field.key] = std::move(value); });
    }
    save_config(cfg.snapshot(), options_.config_file);
    _log("Configuration saved to .config.json");
    return true;
  } catch (const std::exception& e) {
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

RunRequest SkimrookApp::_run_request() const {
  RunRequest request;
  for (const FieldVar& field : kFieldVars) {
    const auto take = [&](auto member) {
      using Member = decltype(member);
      if constexpr (std::is_same_v<Member, std::string RunRequest::*>) {
        request.*member = fields.text(field.name);
      } else if constexpr (std::is_same_v<Member, bool RunRequest::*>) {
        request.*member = fields.boolean(field.name);
      } else if constexpr (std::is_same_v<Member, Setting<long long> RunRequest::*>) {
        request.*member = read_whole_field(fields.text(field.name));
      }
    };
    std::visit(take, field.request);
  }
  return request;
}

void SkimrookApp::_pick_output_dir() {
  std::string start = interp_->get_var("output_dir_var");
  if (start.empty()) start = options_.app_dir.string();
  const std::string chosen =
      interp_->eval("tk_chooseDirectory -parent . -mustexist 0 -initialdir " + tcl::quote(start));
  if (!chosen.empty()) interp_->set_var("output_dir_var", chosen);
}

}  // namespace skimrook
