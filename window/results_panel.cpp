// The right panel: status line, progress bar, Captured Pages table and Live Log, and the poll that
// turns the worker's events into changes of these widgets.

#include "skimrook_app.h"

#include <cmath>
#include <ctime>
#include <iostream>
#include <string>

namespace skimrook {
namespace {

struct Column {
  const char* id;
  const char* heading;  // the identifier with its first letter in upper case
  int width;
};

constexpr Column kColumns[] = {
    {"status", "Status", 80},  {"title", "Title", 220}, {"url", "Url", 300},
    {"height", "Height", 80},  {"ms", "Ms", 80},        {"screenshot", "Screenshot", 260},
};

// A page record's value counts as absent when it is missing, null, false, empty text or zero.
bool is_absent(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return true;
  const Json& v = record.at(key);
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v.get<double>() == 0.0;
  return false;
}

std::string cell_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();  // whole numbers in decimal
  if (value.is_number_float()) return dump_json(value);
  return value.dump();
}

std::string cell(const Json& record, const char* key) {
  return is_absent(record, key) ? std::string() : cell_text(record.at(key));
}

// The event's text under `key`, or "" when it is missing.
std::string message_of(const Json& event, const char* key) {
  if (!event.contains(key)) return "";
  const Json& v = event.at(key);
  return v.is_string() ? v.get<std::string>() : cell_text(v);
}

std::string local_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &parts);
  return buffer;
}

// A real number as the progress variable holds it ("50.0"); anything not finite as 0.0.
std::string real_text(double value) {
  return std::isfinite(value) ? dump_json(Json(value)) : "0.0";
}

}  // namespace

void SkimrookApp::_build_right_panel(const std::string& p) {
  tcl::Interp& tcl = *interp_;
  auto c = [this](const char* name) { return colors.at(name); };

  tcl.eval("grid columnconfigure " + p + " 0 -weight 1\n"
           "grid rowconfigure " + p + " 1 -weight 1\n"
           "grid rowconfigure " + p + " 2 -weight 1\n"
           // Row 0: status line and progress bar.
           "ttk::frame " + p + ".top\n"
           "grid " + p + ".top -row 0 -column 0 -sticky ew -pady {0 8}\n"
           "grid columnconfigure " + p + ".top 0 -weight 1\n"
           "ttk::label " + widgets::status_label + " -textvariable status_var\n"
           "grid " + widgets::status_label + " -row 0 -column 0 -sticky w\n"
           "ttk::progressbar " + widgets::progress_bar +
           " -orient horizontal -mode determinate -maximum 100 -variable progress_var\n"
           "grid " + widgets::progress_bar + " -row 1 -column 0 -sticky ew -pady {6 0}\n");

  // Row 1: the Captured Pages table.
  const std::string pages = widgets::pages_frame;
  std::string columns;
  for (const Column& col : kColumns) columns += std::string(columns.empty() ? "" : " ") + col.id;
  std::string script = "ttk::labelframe " + pages + " -text {Captured Pages} -padding 8\n"
                       "grid " + pages + " -row 1 -column 0 -sticky nsew -pady {0 8}\n"
                       "grid columnconfigure " + pages + " 0 -weight 1\n"
                       "grid rowconfigure " + pages + " 0 -weight 1\n"
                       "ttk::treeview " + tree + " -columns {" + columns + "} -show headings -height 12"
                       " -yscrollcommand {" + pages + ".scroll set}\n";
  for (const Column& col : kColumns) {
    script += tree + " heading " + col.id + " -text " + col.heading + "\n";
    script += tree + " column " + col.id + " -width " + std::to_string(col.width) + " -anchor w\n";
  }
  script += "grid " + tree + " -row 0 -column 0 -sticky nsew\n"
            "ttk::scrollbar " + pages + ".scroll -orient vertical -command {" + tree + " yview}\n"
            "grid " + pages + ".scroll -row 0 -column 1 -sticky ns\n";
  tcl.eval(script);

  // Row 2: the Live Log, a classic text widget coloured from the palette.
  const std::string log = widgets::log_frame;
  tcl.eval("ttk::labelframe " + log + " -text {Live Log} -padding 8\n"
           "grid " + log + " -row 2 -column 0 -sticky nsew\n"
           "grid columnconfigure " + log + " 0 -weight 1\n"
           "grid rowconfigure " + log + " 0 -weight 1\n"
           "text " + log_text + " -wrap word -height 18 -background " + c("entry_bg") + " -foreground " +
           c("green") + " -insertbackground " + c("green") + " -selectbackground " + c("select") +
           " -selectforeground " + c("text") + " -relief flat -borderwidth 0 -highlightthickness 1" +
           " -highlightbackground " + c("border") + " -highlightcolor " + c("blue") + " -font {Consolas 10}" +
           " -yscrollcommand {" + log + ".scroll set}\n"
           "grid " + log_text + " -row 0 -column 0 -sticky nsew\n"
           "ttk::scrollbar " + log + ".scroll -orient vertical -command {" + log_text + " yview}\n"
           "grid " + log + ".scroll -row 0 -column 1 -sticky ns\n");
}

void SkimrookApp::_log(std::string_view message) {
  const std::string line = "[" + local_clock() + "] " + std::string(message) + "\n";
  interp_->eval(log_text + " insert end " + tcl::quote(line) + "\n" + log_text + " see end");
}

void SkimrookApp::_emit(Json item) noexcept {
  try {
    log_queue.put(std::move(item));
  } catch (...) {
    // Out of memory: the event is lost, the run goes on.
  }
}

void SkimrookApp::_show_event(const Json& event) {
  if (!event.is_object() || !event.contains("type") || !event.at("type").is_string()) return;
  const std::string& type = event.at("type").get_ref<const std::string&>();
  if (type == "log") {
    _log(message_of(event, "message"));
  } else if (type == "status") {
    interp_->set_var("status_var", message_of(event, "message"));
  } else if (type == "progress") {
    double value = 0.0;
    if (event.contains("value") && event.at("value").is_number()) value = event.at("value").get<double>();
    interp_->set_var("progress_var", real_text(value));
  } else if (type == "page") {
    const Json page = event.contains("page") ? event.at("page") : Json::object();
    const std::string status =
        page.is_object() && page.contains("status") ? message_of(page, "status") : std::string();
    const std::string url = is_absent(page, "url_final") ? cell(page, "url_requested") : cell(page, "url_final");
    const std::string values = tcl::quote(status) + " " + tcl::quote(cell(page, "title")) + " " + tcl::quote(url) +
                               " " + tcl::quote(cell(page, "page_height")) + " " +
                               tcl::quote(cell(page, "elapsed_ms")) + " " + tcl::quote(cell(page, "screenshot"));
    interp_->eval(tree + " insert {} end -values [list " + values + "]");
  }
  // Any other type: taken off the queue and ignored.
}

void SkimrookApp::_poll_log_queue() {
  while (auto event = log_queue.try_get()) {
    // One bad event must not stop the poll: report it and go on with the next.
    try {
      _show_event(*event);
    } catch (const std::exception& e) {
      std::cerr << "Error while showing a run event: " << e.what() << std::endl;
    }
  }
  interp_->after(poll_interval_ms, [this] { _poll_log_queue(); });
}

}  // namespace skimrook
