// Saves pictures of the main window for a person to look at (theme, layout, a filled table and
// log): an empty window, each settings tab over a finished run, 40 rows, and 40 rows scrolled.
// Not a test: it checks nothing and ctest never runs it. It needs an X display and ImageMagick's
// import, e.g. from the build folder:
//   ../scripts/with_display.sh ./tests/window_screenshots <output-folder>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "run_events.h"
#include "run_record.h"
#include "test_fixtures.h"
#include "utils.h"
#include "window_fixture.h"

namespace {

using namespace skimrook;
namespace widgets = skimrook::widgets;

// Shows what was emitted and redraws, then saves the window's 1200 x 820 px as `name` in `out`.
void shoot(skimrook::test::WindowFixture& w, const std::filesystem::path& out, const std::string& name) {
  if (!w.pump_polls(1)) throw std::runtime_error("the window stopped polling its events");
  w.eval("update");
  const std::string command = "import -window root -crop 1200x820+0+0 +repage '" + (out / name).string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  std::cout << (out / name).string() << "\n";
}

// A run of six pages as the window shows it: captured pages, a time-out and a stopped page, with
// their status, page, progress and log events.
void emit_stopped_run(skimrook::test::WindowFixture& w) {
  const char* hosts[] = {"127.0.0.1:8080/",
                         "127.0.0.1:8080/about/",
                         "127.0.0.1:8080/blog/2024/05/first-post",
                         "127.0.0.1:8080/blog/2024/06/second-post",
                         "127.0.0.1:8080/contact",
                         "127.0.0.1:8080/slow"};
  w.app()._emit(LogEvent{"Preparing crawl queue..."});
  w.app()._emit(LogEvent{"Discovered 6 page(s) for capture."});
  for (int i = 0; i < 6; ++i) {
    const std::string url = std::string("http://") + hosts[i];
    const std::string shot = "/srv/skimrook/screenshots/00" + std::to_string(i + 1) + "_" + url_to_filename(url);
    PageResult page = make_page_result(url, shot);
    if (i == 3) {
      page.elapsed_ms = 30012;
      page.error = "Navigation timed out after 30000 ms";
    } else if (i == 5) {
      page = make_stopped_page(url, shot);
    } else {
      page.status = PageStatus::success;
      page.url_final = url;
      page.title = i == 0 ? "Home - Example Site" : "Example page " + std::to_string(i + 1);
      page.page_height = 900 + 1731 * i;
      page.elapsed_ms = 2400 + 317 * i;
    }
    page.depth = i == 0 ? 0 : 1;
    w.app()._emit(StatusEvent{"Capturing " + std::to_string(i + 1) + "/6: " + url});
    w.app()._emit(PageEvent{page});
    w.app()._emit(ProgressEvent{(i + 1) / 6.0 * 100.0});
    std::string status(status_text(page.status));
    for (auto& ch : status) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    w.app()._emit(LogEvent{status + ": " + url});
    if (i == 3) {
      w.app()._emit(
          LogEvent{"Screenshot failed: Navigation timed out after 30000 ms\n"
                   "  while waiting for network idle on http://127.0.0.1:8080/blog/2024/06/second-post"});
    }
  }
  w.app()._emit(LogEvent{"Stop requested by user."});
  w.app()._emit(LogEvent{"JSON log saved: /srv/skimrook/logs/run_2024-06-11_142233.json"});
  w.app()._emit(report_saved_event("/srv/skimrook/reports/run_2024-06-11_142233.html"));
  w.app()._emit(StatusEvent{"Stopped."});
}

// Rows 7 to 40 and two log lines each: enough that the table and the log scroll.
void emit_archive_pages(skimrook::test::WindowFixture& w) {
  for (int i = 7; i <= 40; ++i) {
    const std::string url = "http://127.0.0.1:8080/archive/" + std::to_string(i);
    PageResult page =
        make_page_result(url, "/srv/skimrook/screenshots/0" + std::to_string(i) + "_" + url_to_filename(url));
    page.status = PageStatus::success;
    page.title = "Archive page " + std::to_string(i);
    page.page_height = 1200 + 37 * i;
    page.elapsed_ms = 2000 + 11 * i;
    w.app()._emit(PageEvent{page});
    w.app()._emit(LogEvent{"SUCCESS: " + url});
    w.app()._emit(LogEvent{"FILE SKIPPED: " + url + "/report.pdf"});
  }
}

}  // namespace
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <output-folder>\n";
    return 2;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::cerr << "DISPLAY is not set: run it under scripts/with_display.sh\n";
    return 2;
  }
  try {
    const std::filesystem::path out = std::filesystem::absolute(argv[1]);
    std::filesystem::create_directories(out);
    const skimrook::test::TempDir dir;  // the window's configuration and output folder
    skimrook::test::WindowFixture w(dir);
    shoot(w, out, "window_empty.png");

    emit_stopped_run(w);
    w.type_into(std::string(widgets::kTabTor) + ".password", "hunter2");
    const char* tabs[] = {"general", "tor", "browser", "crawl"};
    for (int i = 0; i < 4; ++i) {
      w.eval(std::string(widgets::kNotebook) + " select " + std::to_string(i));
      shoot(w, out, std::string("window_") + tabs[i] + ".png");
    }

    // A table of 40 rows and a long log: the thumbs show how much of each is in view.
    w.eval(std::string(widgets::kNotebook) + " select 0");
    emit_archive_pages(w);
    shoot(w, out, "window_40_rows.png");
    w.eval(w.app().tree + " xview moveto 1.0\n" + w.app().tree + " yview moveto 0.4\n" + w.app().log_text +
           " yview moveto 0.3");
    shoot(w, out, "window_40_rows_scrolled.png");
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
