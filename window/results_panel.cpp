// The right panel: status line, progress bar, Captured Pages table and Live Log, and the poll that
// turns the worker's events into changes of these widgets.

#include <cmath>
#include <iostream>
#include <string>
#include <string_view>

#include "local_time.h"
#include "pages_table.h"
#include "skimrook_app.h"

namespace skimrook {
namespace {

struct Column {
  const char* id;
  const char* heading;  // the identifier with its first letter in upper case
  int width;
};

constexpr Column kColumns[] = {
    {"status", "Status", 80}, {"title", "Title", 220}, {"url", "Url", 300},
    {"height", "Height", 80}, {"ms", "Ms", 80},        {"screenshot", "Screenshot", 260},
};

// Lays out the right panel; arguments: the panel, the table, the log widget, the status label,
// the progress bar, the two label frames and the table's columns as id/heading/width triples.
constexpr const char* kRightPanelScript = R"tcl({p tree log status progress pages logframe columns} {
  upvar 0 ::skimrook::colors C
  grid columnconfigure $p 0 -weight 1
  grid rowconfigure $p 1 -weight 1
  grid rowconfigure $p 2 -weight 1

  # Row 0: the status line over the progress bar.
  ttk::frame $p.top
  grid $p.top -row 0 -column 0 -sticky ew -pady {0 8}
  grid columnconfigure $p.top 0 -weight 1
  ttk::label $status -textvariable status_var
  grid $status -row 0 -column 0 -sticky w
  ttk::progressbar $progress -orient horizontal -mode determinate -maximum 100 -variable progress_var
  grid $progress -row 1 -column 0 -sticky ew -pady {6 0}

  # Row 1: the Captured Pages table, headings only.
  ttk::labelframe $pages -text "Captured Pages" -padding 8
  grid $pages -row 1 -column 0 -sticky nsew -pady {0 8}
  grid columnconfigure $pages 0 -weight 1
  grid rowconfigure $pages 0 -weight 1
  set ids {}
  foreach {id heading width} $columns { lappend ids $id }
  ttk::treeview $tree -columns $ids -show headings -height 12 -yscrollcommand [list $pages.scroll set] \
      -xscrollcommand [list $pages.hscroll set]
  foreach {id heading width} $columns {
    $tree heading $id -text $heading
    $tree column $id -width $width -anchor w
  }
  grid $tree -row 0 -column 0 -sticky nsew
  ttk::scrollbar $pages.scroll -orient vertical -command [list $tree yview]
  grid $pages.scroll -row 0 -column 1 -sticky ns
  # The columns are wider together than the panel at the window's first size: the ones on the
  # right are reached by scrolling sideways.
  ttk::scrollbar $pages.hscroll -orient horizontal -command [list $tree xview]
  grid $pages.hscroll -row 1 -column 0 -sticky ew

  # Row 2: the Live Log, a classic text widget that takes its colours from the palette.
  ttk::labelframe $logframe -text "Live Log" -padding 8
  grid $logframe -row 2 -column 0 -sticky nsew
  grid columnconfigure $logframe 0 -weight 1
  grid rowconfigure $logframe 0 -weight 1
  text $log -wrap word -height 18 -background $C(entry_bg) -foreground $C(green) \
      -insertbackground $C(green) -selectbackground $C(select) -selectforeground $C(text) \
      -relief flat -borderwidth 0 -highlightthickness 1 -highlightbackground $C(border) \
      -highlightcolor $C(blue) -font {Consolas 10} -yscrollcommand [list $logframe.scroll set]
  grid $log -row 0 -column 0 -sticky nsew
  ttk::scrollbar $logframe.scroll -orient vertical -command [list $log yview]
  grid $logframe.scroll -row 0 -column 1 -sticky ns
})tcl";

// A page record's text cell: empty when the value is missing, empty or zero.
std::string cell(const std::optional<std::string>& value) { return value.value_or(""); }
std::string cell(const std::optional<long long>& value) {
  return value && *value != 0 ? std::to_string(*value) : std::string();
}

// A real number as the progress variable holds it ("50.0"); anything not finite as 0.0.
std::string real_text(double value) { return std::isfinite(value) ? dump_json(Json(value)) : "0.0"; }

}  // namespace

void SkimrookApp::_build_right_panel(const std::string& p) {
  std::string columns;
  for (const Column& col : kColumns) {
    columns += tcl::quote(col.id) + " " + tcl::quote(col.heading) + " " + std::to_string(col.width) + " ";
  }
  interp_->eval("apply " + tcl::quote(kRightPanelScript) + " " + tcl::quote(p) + " " + tcl::quote(tree) + " " +
                tcl::quote(log_text) + " " + tcl::quote(widgets::kStatusLabel) + " " +
                tcl::quote(widgets::kProgressBar) + " " + tcl::quote(widgets::kPagesFrame) + " " +
                tcl::quote(widgets::kLogFrame) + " {" + columns + "}");
  // From here on the table's path answers for it, holding only the rows in view.
  table_ = std::make_unique<PagesTable>(*interp_, tree, "::skimrook::pages_tree");
  _install_open_actions();
}

void SkimrookApp::_log(std::string_view message) {
  const std::string line = "[" + now_clock() + "] " + std::string(message) + "\n";
  interp_->eval(log_text + " insert end " + tcl::quote(line) + "\n" + log_text + " see end");
}

void SkimrookApp::_emit(Event item) noexcept { session.post(std::move(item)); }

void SkimrookApp::_show_event(const LogEvent& event) {
  std::string message = event.message;
  // The line that announces the run's report carries its path: the window remembers it for a
  // double-click on the status line and says so at the end of the line.
  if (event.report) {
    report_path_ = event.report->string();
    message += " (double-click the status line to open it)";
  }
  _log(message);
}

void SkimrookApp::_show_event(const StatusEvent& event) { interp_->set_var("status_var", event.message); }

void SkimrookApp::_show_event(const ProgressEvent& event) { interp_->set_var("progress_var", real_text(event.value)); }

void SkimrookApp::_show_event(const CaptureStartedEvent& event) {
  interp_->set_var("status_var", capturing_text(event));
}

void SkimrookApp::_show_event(const RunEndedEvent& event) {
  // The run's end shows nothing in the window; a run that failed as a whole (its set-up, or its log
  // or report) says why on standard error.
  if (event.run_failure) std::cerr << "Run failed: " << *event.run_failure << std::endl;
}

void SkimrookApp::_show_event(const PageEvent& event) {
  const PageResult& page = event.page;
  // The stopped form measured nothing: its empty texts show as empty cells.
  const std::optional<long long> height = page.stopped() ? std::nullopt : page.page_height;
  const std::optional<long long> elapsed = page.stopped() ? std::nullopt : page.elapsed_ms;
  const std::string url = cell(page.url_final).empty() ? page.url_requested : *page.url_final;
  const std::string values = tcl::quote(std::string(status_text(page.status))) + " " + tcl::quote(cell(page.title)) +
                             " " + tcl::quote(url) + " " + tcl::quote(cell(height)) + " " + tcl::quote(cell(elapsed)) +
                             " " + tcl::quote(page.screenshot);
  // One row at the end of the table's list: the same work however long the table is.
  table_->append(values);
}

void SkimrookApp::_poll_log_queue() {
  while (auto event = session.try_next()) {
    // One bad event must not stop the poll: report it and go on with the next.
    try {
      std::visit([this](const auto& ev) { _show_event(ev); }, *event);
    } catch (const std::exception& e) {
      std::cerr << "Error while showing a run event: " << e.what() << std::endl;
    }
  }
  interp_->after(kPollIntervalMs, [this] { _poll_log_queue(); });
}

}  // namespace skimrook
