#pragma once
// The main window for tests, under X (the test command provides DISPLAY, e.g. Xvfb): one window on
// a sandbox folder, driven through its Tcl interpreter, with the helpers that read what it shows
// and run its event loop.

#include <gtest/gtest.h>
#include <tcl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "skimrook_app.h"
#include "test_fixtures.h"

namespace skimrook::test {

// Fails the test when there is no X display to open the window on.
inline void require_display() {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display != nullptr && *display != '\0')
      << "DISPLAY is not set: the window tests need an X server (scripts/test.sh starts Xvfb)";
}

// One window on a sandbox folder. Message boxes and the directory chooser are replaced in the
// window's interpreter by recorders, so nothing modal ever waits for a click.
class WindowFixture {
 public:
  explicit WindowFixture(const TempDir& dir)
      : app_(AppOptions{dir / ".config.json", dir.path(), std::filesystem::path(SKIMROOK_BINARY_DIR) / "skimrook"}) {
    eval(
        "set ::test_boxes {}\n"
        "set ::test_box_answer ok\n"
        "proc ::tk_messageBox {args} { lappend ::test_boxes $args; return $::test_box_answer }\n"
        "set ::test_popups {}\n"
        "proc ::tk_popup {menu x y args} { lappend ::test_popups $menu }\n"
        "set ::test_chooser {}\n"
        "set ::test_chooser_answer {}\n"
        "proc ::tk_chooseDirectory {args} { lappend ::test_chooser $args; return $::test_chooser_answer }");
    eval("update");
  }

  SkimrookApp& app() { return app_; }
  std::string eval(const std::string& script) { return app_.interp().eval(script); }
  std::string var(const std::string& name) { return app_.interp().get_var(name); }
  void set(const std::string& name, const std::string& value) { app_.interp().set_var(name, value); }

  // Types into an entry the way a user would: clear it, then insert.
  void type_into(const std::string& entry, const std::string& text) {
    eval(entry + " delete 0 end\n" + entry + " insert 0 " + tcl::quote(text));
  }
  void press(const std::string& button) { eval(button + " invoke"); }
  void save() { eval(std::string(widgets::kSaveButton) + " invoke"); }

  std::vector<std::string> boxes() { return list(eval("set ::test_boxes")); }
  // The log's lines without their "[HH:MM:SS] " stamps.
  std::vector<std::string> log_lines() {
    static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] )");
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, stamp, ""));
    return out;
  }
  // Two presses and releases at one spot, which Tk reads as a double-click. Each call's events are
  // stamped far apart from the last call's, so that two calls are never read as a triple-click.
  void double_click(const std::string& widget, int x, int y) {
    click_time_ += 100000;
    for (int i = 0; i < 2; ++i) {
      const std::string at =
          " -x " + std::to_string(x) + " -y " + std::to_string(y) + " -time " + std::to_string(click_time_ + 10 * i);
      eval("event generate " + widget + " <ButtonPress-1>" + at + "\nevent generate " + widget + " <ButtonRelease-1>" +
           at);
    }
  }
  // The middle of the first cell of table row `item`.
  std::pair<int, int> row_spot(const std::string& item) {
    const auto box = list(eval(app_.tree + " bbox " + item + " status"));
    if (box.size() != 4) throw std::runtime_error("row " + item + " is not visible");
    return {std::stoi(box[0]) + std::stoi(box[2]) / 2, std::stoi(box[1]) + std::stoi(box[3]) / 2};
  }
  std::vector<std::string> row_ids() { return list(eval(app_.tree + " children {}")); }
  // The label and state of every entry of the right-click menu.
  std::vector<std::string> menu_entries() {
    std::vector<std::string> out;
    const std::string menu = widgets::kRowMenu;
    const std::string last = eval(menu + " index end");
    if (last == "none") return out;
    for (int i = 0; i <= std::stoi(last); ++i) {
      const std::string n = std::to_string(i);
      out.push_back(eval(menu + " entrycget " + n + " -label") + "/" + eval(menu + " entrycget " + n + " -state"));
    }
    return out;
  }
  void right_click_row(const std::string& item) {
    const auto [x, y] = row_spot(item);
    eval(app_.tree + " see " + item + "\nevent generate " + app_.tree + " <ButtonPress-3> -x " + std::to_string(x) +
         " -y " + std::to_string(y) + " -rootx 10 -rooty 10");
  }
  std::vector<std::string> list(const std::string& text) { return tcl::split_list(app_.interp().raw(), text); }
  std::string log() { return eval(std::string(widgets::kLogText) + " get 1.0 {end - 1 chars}"); }
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    for (const auto& item : list(eval(app_.tree + " children {}"))) {
      out.push_back(list(eval(app_.tree + " item " + item + " -values")));
    }
    return out;
  }

  // Runs the event loop until `done` holds; false after `limit` (a hang guard, not a timing check).
  template <typename Pred>
  bool pump_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Runs the event loop until the window has polled its event queue `count` more times, so that
  // whatever was queued before the call has been shown. The window's poll and the timers set here
  // are timers of one event loop, which fires timers in the order they fall due (those due
  // together in the order they were made): a timer set one poll interval from now fires after the
  // poll already pending, and each timer set from the one before fires after the poll that the
  // pending one set up. False after `limit` (a hang guard).
  bool pump_polls(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto left = std::make_shared<int>(count);
    count_polls(left);
    return pump_until([&] { return *left <= 0; }, limit);
  }

 private:
  void count_polls(const std::shared_ptr<int>& left) {
    app_.interp().after(SkimrookApp::kPollIntervalMs, [this, left] {
      if (--*left > 0) count_polls(left);
    });
  }

  SkimrookApp app_;
  long long click_time_ = 0;
};

}  // namespace skimrook::test
