// Opening what a run produced from the window: a row's PNG (double-click), its page or URL (the
// right-click menu) and the run's HTML report (double-click on the status line). Everything goes
// to the desktop's opener as a single argument; nothing passes through a shell.

#include <filesystem>
#include <string>
#include <system_error>

#include "ascii.h"
#include "desktop_open.h"
#include "skimrook_app.h"
#include "url.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenScreenshot = "Open screenshot";
constexpr const char* kOpenPage = "Open page in browser";
constexpr const char* kCopyUrl = "Copy URL";

// The ordinary browser is not the capture's browser: it has no proxy settings of ours.
constexpr const char* kTorWarning =
    "The page will open in your ordinary browser, which does not go through Tor, so the site would "
    "see your real address.\n\nOpen it anyway?";

// Bindings of the table and the status line, and the palette-coloured right-click menu.
// Arguments: the table, the menu, the status label and the palette's colours.
constexpr const char* kOpenBindingsScript = R"tcl({tree menu status} {
  upvar 0 ::skimrook::colors C
  menu $menu -tearoff 0 -background $C(panel_alt) -foreground $C(green) \
      -activebackground $C(select) -activeforeground $C(red) -disabledforeground $C(green_dim) \
      -relief solid -borderwidth 1 -activeborderwidth 0 -font {Consolas 10}
  bind $tree <Double-1> {apply {{tree x y} {
    set item [$tree identify row $x $y]
    if {$item ne ""} { ::skimrook::open_row_screenshot $item }
  }} %W %x %y}
  bind $tree <Button-3> [list apply {{tree menu x y X Y} {
    set item [$tree identify row $x $y]
    if {$item eq ""} return
    $tree selection set $item
    $tree focus $item
    ::skimrook::fill_row_menu $item
    tk_popup $menu $X $Y
  }} %W $menu %x %y %X %Y]
  bind $status <Double-1> ::skimrook::open_report
})tcl";

// An http or https URL as written, "//" and all, with something after the "//".
bool is_web_address(const std::string& url) {
  const UrlSpans parts = split_url_as_written(url);
  if (!parts.scheme || !parts.authority) return false;
  if (!ascii_iequals(*parts.scheme, "http") && !ascii_iequals(*parts.scheme, "https")) return false;
  return !parts.authority->empty() || !parts.path.empty() || parts.query || parts.fragment;
}

// A file worth handing to a viewer: a regular file with at least one byte. Stopped and failed pages
// name a PNG that was planned but never written (or left empty).
bool is_nonempty_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// Table cells hold the paths the run wrote, absolute already; a relative one is taken from the
// working folder, the base of the run's own relative paths.
fs::path absolute_path(const std::string& text) {
  if (text.empty()) return {};
  std::error_code ec;
  fs::path path = fs::absolute(text, ec);
  return ec ? fs::path(text) : path;
}

}  // namespace

void SkimrookApp::_install_open_actions() {
  _handler_with_args("::skimrook::open_row_screenshot", "Open screenshot",
                     [this](const std::vector<std::string>& args) { _open_row_screenshot(args.at(0)); });
  _handler_with_args("::skimrook::open_row_page", kOpenPage,
                     [this](const std::vector<std::string>& args) { _open_row_page(args.at(0)); });
  _handler_with_args("::skimrook::copy_row_url", kCopyUrl,
                     [this](const std::vector<std::string>& args) { _copy_row_url(args.at(0)); });
  _handler_with_args("::skimrook::fill_row_menu", "the row menu",
                     [this](const std::vector<std::string>& args) { _fill_row_menu(args.at(0)); });
  _handler("::skimrook::open_report", "Open report", [this] { _open_report(); });
  interp_->eval("apply " + tcl::quote(kOpenBindingsScript) + " " + tcl::quote(tree) + " " +
                tcl::quote(widgets::kRowMenu) + " " + tcl::quote(widgets::kStatusLabel));
}

std::string SkimrookApp::_row_value(const std::string& item, const char* column) {
  if (interp_->eval(tree + " exists " + tcl::quote(item)) != "1") return "";
  return interp_->eval(tree + " set " + tcl::quote(item) + " " + column);
}

void SkimrookApp::_open_with_desktop(const std::string& what, const std::string& target) {
  const std::string opener = desktop_opener();
  const Result<pid_t> launch = launch_opener(opener, target);
  if (!launch.ok()) _log("Could not open the " + what + ": " + launch.error());
}

void SkimrookApp::_open_row_screenshot(const std::string& item) {
  const std::string shot = _row_value(item, "screenshot");
  const fs::path path = absolute_path(shot);
  if (!is_nonempty_file(path)) {
    _log(shot.empty() ? "Screenshot not opened: this page has no screenshot file."
                      : "Screenshot not opened: the file is missing or empty: " + shot);
    return;
  }
  _open_with_desktop("screenshot", path.string());
}

void SkimrookApp::_open_row_page(const std::string& item) {
  const std::string url = _row_value(item, "url");
  if (!is_web_address(url)) {
    _log("Page not opened: only http and https addresses open in the browser: " + url);
    return;
  }
  if (fields.boolean("proxy_enabled_var")) {
    const std::string answer = interp_->eval(
        "tk_messageBox -parent . -type yesno -default no -icon warning -title {Open in Browser} -message " +
        tcl::quote(kTorWarning));
    if (answer != "yes") return;
  }
  _open_with_desktop("page", url);
}

void SkimrookApp::_copy_row_url(const std::string& item) {
  const std::string url = _row_value(item, "url");
  if (url.empty()) return;
  interp_->eval("clipboard clear\nclipboard append -- " + tcl::quote(url));
}

void SkimrookApp::_fill_row_menu(const std::string& item) {
  const std::string menu = widgets::kRowMenu;
  const std::string id = tcl::quote(item);
  const std::string url = _row_value(item, "url");
  std::string script = menu + " delete 0 end\n";
  if (is_nonempty_file(absolute_path(_row_value(item, "screenshot")))) {
    script += menu + " add command -label {" + kOpenScreenshot + "} -command [list ::skimrook::open_row_screenshot " +
              id + "]\n";
  }
  script += menu + " add command -label {" + kOpenPage + "} -command [list ::skimrook::open_row_page " + id +
            "] -state " + (is_web_address(url) ? "normal" : "disabled") + "\n";
  script += menu + " add command -label {" + kCopyUrl + "} -command [list ::skimrook::copy_row_url " + id +
            "] -state " + (url.empty() ? "disabled" : "normal") + "\n";
  interp_->eval(script);
}

void SkimrookApp::_open_report() {
  if (report_path_.empty()) return;
  if (!is_nonempty_file(report_path_)) {
    _log("Report not opened: the file is missing or empty: " + report_path_);
    return;
  }
  _open_with_desktop("report", report_path_);
}

}  // namespace skimrook
