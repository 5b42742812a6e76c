// The left panel: the field variables, the four settings tabs, copying the configuration into the
// fields at start-up and back into the file on Save Config, and the folder chooser.

#include <array>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "skimrook_app.h"
#include "utils.h"

namespace skimrook {
namespace {

enum class FieldKind { text, boolean, whole, real };

// One window variable: its kind, its value at creation and, when the configuration fills it,
// where from and the fallback for a missing key. Listed in the order _load_config_to_ui fills them.
struct FieldVar {
  const char* name;
  FieldKind kind;
  const char* section;  // nullptr: not filled from the configuration
  const char* key;
  const char* fallback;  // text form
};

// Initial values that depend on the run (the app directory) are set in _build_vars.
constexpr std::array<FieldVar, 20> kFieldVars{{
    {"url_var", FieldKind::text, nullptr, nullptr, nullptr},
    {"ua_var", FieldKind::text, "browser", "user_agent", ""},
    {"proxy_enabled_var", FieldKind::boolean, "tor", "enabled", "1"},
    {"rotate_var", FieldKind::boolean, "tor", "rotate_before_each_page", "0"},
    {"follow_links_var", FieldKind::boolean, "crawl", "follow_links", "0"},
    {"same_domain_var", FieldKind::boolean, "crawl", "same_domain_only", "1"},
    {"downloads_var", FieldKind::boolean, "downloads", "enabled", "0"},
    {"max_depth_var", FieldKind::whole, "crawl", "max_depth", "1"},
    {"max_pages_var", FieldKind::whole, "crawl", "max_pages", "25"},
    {"proxy_var", FieldKind::text, "tor", "socks_proxy", "socks5://127.0.0.1:9050"},
    {"control_host_var", FieldKind::text, "tor", "control_host", "127.0.0.1"},
    {"control_port_var", FieldKind::whole, "tor", "control_port", "9051"},
    {"password_var", FieldKind::text, "tor", "password", ""},
    {"width_var", FieldKind::whole, "browser", "viewport_width", "1440"},
    {"min_height_var", FieldKind::whole, "browser", "min_height", "900"},
    {"max_height_var", FieldKind::whole, "browser", "max_height", "20000"},
    {"timeout_var", FieldKind::whole, "browser", "timeout_ms", "30000"},
    {"output_dir_var", FieldKind::text, nullptr, nullptr, nullptr},
    {"status_var", FieldKind::text, nullptr, nullptr, nullptr},
    {"progress_var", FieldKind::real, nullptr, nullptr, nullptr},
}};

// Values at creation, before the configuration is copied in.
const char* initial_value(std::string_view name) {
  static const std::pair<const char*, const char*> values[] = {
      {"url_var", SkimrookApp::default_start_url},
      {"ua_var", ""},
      {"proxy_enabled_var", "1"},
      {"rotate_var", "0"},
      {"follow_links_var", "0"},
      {"same_domain_var", "1"},
      {"downloads_var", "0"},
      {"max_depth_var", "1"},
      {"max_pages_var", "25"},
      {"proxy_var", ""},
      {"control_host_var", ""},
      {"control_port_var", "9051"},
      {"password_var", ""},
      {"width_var", "1440"},
      {"min_height_var", "900"},
      {"max_height_var", "20000"},
      {"timeout_var", "30000"},
      {"status_var", "Ready."},
      {"progress_var", "0.0"},
  };
  for (const auto& [var, value] : values) {
    if (name == var) return value;
  }
  return "";
}

// The fields that a run reads again while it runs, handed to its LiveSettings at every change.
using LiveSetter = void (*)(LiveSettings&, const std::string&);
const std::pair<const char*, LiveSetter> kLiveFields[] = {
    {"proxy_enabled_var", [](LiveSettings& live, const std::string& v) { live.set_tor_enabled(read_check_box(v)); }},
    {"rotate_var",
     [](LiveSettings& live, const std::string& v) { live.set_rotate_before_each_page(read_check_box(v)); }},
    {"same_domain_var", [](LiveSettings& live, const std::string& v) { live.set_same_domain_only(read_check_box(v)); }},
    {"downloads_var", [](LiveSettings& live, const std::string& v) { live.set_download_files(read_check_box(v)); }},
    {"control_host_var", [](LiveSettings& live, const std::string& v) { live.set_control_host(v); }},
    {"control_port_var", [](LiveSettings& live, const std::string& v) { live.set_control_port(read_whole_field(v)); }},
    {"password_var", [](LiveSettings& live, const std::string& v) { live.set_control_password(v); }},
};

LiveSetter live_setter(std::string_view name) {
  for (const auto& [var, setter] : kLiveFields) {
    if (name == var) return setter;
  }
  return nullptr;
}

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
    interp_->trace_writes(name, [this, name, to_live = live_setter(name)](const std::string& value) {
      fields.set(name, value);
      if (to_live != nullptr) to_live(live, value);
    });
    if (name == "output_dir_var") {
      interp_->set_var(name, options_.app_dir.string());
    } else {
      interp_->set_var(name, initial_value(name));
    }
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
  auto text = [this](const char* var) { return interp_->get_var(var); };
  auto flag = [this](const char* var) { return fields.boolean(var); };
  auto whole = [this](const char* var) { return read_whole_number(interp_->get_var(var)); };
  // One key at a time, so that a failure part-way leaves the earlier copies in place. A key the
  // section lacks is appended at its end; an existing key keeps its place.
  auto put = [this](const char* section, const char* key, Json value) {
    cfg.with([&](Json& doc) { doc.at(section)[key] = std::move(value); });
  };
  try {
    put("browser", "user_agent", trim(text("ua_var")));
    put("tor", "enabled", flag("proxy_enabled_var"));
    put("tor", "rotate_before_each_page", flag("rotate_var"));
    put("tor", "socks_proxy", trim(text("proxy_var")));
    put("tor", "control_host", trim(text("control_host_var")));
    put("tor", "control_port", whole("control_port_var"));
    put("tor", "password", text("password_var"));
    put("browser", "viewport_width", whole("width_var"));
    put("browser", "min_height", whole("min_height_var"));
    put("browser", "max_height", whole("max_height_var"));
    put("browser", "timeout_ms", whole("timeout_var"));
    put("crawl", "follow_links", flag("follow_links_var"));
    put("crawl", "same_domain_only", flag("same_domain_var"));
    put("crawl", "max_depth", whole("max_depth_var"));
    put("crawl", "max_pages", whole("max_pages_var"));
    put("downloads", "enabled", flag("downloads_var"));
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

void SkimrookApp::_pick_output_dir() {
  std::string start = interp_->get_var("output_dir_var");
  if (start.empty()) start = options_.app_dir.string();
  const std::string chosen =
      interp_->eval("tk_chooseDirectory -parent . -mustexist 0 -initialdir " + tcl::quote(start));
  if (!chosen.empty()) interp_->set_var("output_dir_var", chosen);
}

}  // namespace skimrook
