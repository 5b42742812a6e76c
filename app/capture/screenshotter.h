#pragma once
// One URL into one full-page PNG, in a fresh headless Chromium of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_options.h"
#include "page_completeness.h"
#include "run_record.h"

namespace skimrook {

class PageArchive;

// Captures url into output_path. Expected failures (navigation, scripts, screenshot, a setting of
// the capture's steps that cannot be read) are inside the returned PageResult; throws
// std::runtime_error when the browser cannot be launched or the context or page cannot be made, or
// a launch setting of `options` (viewport_width, min_height, user_agent, device_scale_factor)
// cannot be read.
[[nodiscard]] PageResult capture_fullpage(std::string_view url, std::string_view output_path,
                                          const std::optional<std::string>& proxy_server,
                                          const BrowserOptions& options);

// Where the time of one capture went, for measuring: each step's name and its milliseconds, in
// order, plus when the navigation's own network-idle rule and Chromium's networkIdle lifecycle
// event were reached (milliseconds after the navigation started; negative when not seen).
struct CaptureTimings {
  std::vector<std::pair<std::string, double>> steps;
  double own_idle_ms = -1;
  double chromium_idle_ms = -1;
  double load_ms = -1;
};

// The most device pixels (width x height x device_scale_factor squared) one screenshot may hold:
// 1440 x 100,000 at scale 1. A larger page is captured from its top down to this area.
inline constexpr long long kMaxCapturePixels = 1440LL * 100000LL;

// Problems that did not keep a page from being captured, one line each naming the page, for the
// run record's errors: a capture cut at kMaxCapturePixels, scripts stopped because they held the
// page, an error page shown by the browser instead of the site's answer, a page that may be
// incomplete.
using CaptureNotes = std::vector<std::string>;

// capture_fullpage that also fills `timings`, `notes` and `completeness` (any may be null), and with
// `archive` records what the browser received into it (see capture_opened_page).
[[nodiscard]] PageResult capture_fullpage(std::string_view url, std::string_view output_path,
                                          const std::optional<std::string>& proxy_server, const BrowserOptions& options,
                                          CaptureTimings* timings, CaptureNotes* notes = nullptr,
                                          PageArchive* archive = nullptr,
                                          std::optional<PageCompleteness>* completeness = nullptr);

// A fresh browser with a blank page opened in a context of its own, before the URL it will
// capture is known: a run can have the next page's browser start while it captures the page
// before. It is used for one capture at most; dropping it unused closes its browser.
struct OpenedPageState;
class OpenedPage {
 public:
  OpenedPage(OpenedPage&&) noexcept;
  OpenedPage& operator=(OpenedPage&&) noexcept;
  ~OpenedPage();

  // How long launching the browser and opening the page took, in milliseconds.
  [[nodiscard]] double startup_ms() const;
  // False once the browser has gone away or the page has crashed since it was opened.
  [[nodiscard]] bool usable() const;

 private:
  explicit OpenedPage(std::unique_ptr<OpenedPageState> state);
  // open_capture_page, or with `shell_allowed` false, in the full browser even where the headless
  // shell is installed.
  static OpenedPage open(const std::optional<std::string>& proxy_server, const BrowserOptions& options,
                         CaptureTimings* timings, bool shell_allowed);
  std::unique_ptr<OpenedPageState> state_;

  friend OpenedPage open_capture_page(const std::optional<std::string>&, const BrowserOptions&, CaptureTimings*);
  friend PageResult capture_opened_page(OpenedPage, std::string_view, std::string_view, CaptureTimings*, CaptureNotes*,
                                        PageArchive*, std::optional<PageCompleteness>*);
};

// The first part of capture_fullpage: launches the browser and opens the page with the settings'
// viewport, user agent, certificate rule and scale. Throws as capture_fullpage does for a browser
// that cannot start, a page that cannot be opened or a launch setting that cannot be read.
[[nodiscard]] OpenedPage open_capture_page(const std::optional<std::string>& proxy_server,
                                           const BrowserOptions& options, CaptureTimings* timings = nullptr);

// The rest of capture_fullpage, on a page opened earlier with the same settings. The result's
// elapsed_ms is the page's start-up time plus the time from this call to the end, so the time the
// opened page waited for its URL is not counted. A page whose browser has gone away meanwhile is
// opened afresh first (that start-up then counts from this call).
// With `archive`, every HTTP exchange of the page (and of the first try in the headless shell, for
// a page captured again in the full browser) is recorded into it, then the screenshot, the page's
// text after the scroll and the provenance record (network_recorder.h); recording changes nothing
// of what is captured. Throws std::runtime_error when the records cannot be written.
// Every request of the page, in any of its frames and workers, is watched from before the
// navigation (completeness_watcher.h). A captured page gets the verdict on its completeness at
// the moment of its screenshot, in `completeness` and the provenance record; a page still loading
// parts or still growing is shot a second time (see the "second shot" step), and an incomplete one
// gets the note "Page <url> may be incomplete: <reasons>" (incomplete_note). A page that was not
// captured has no verdict.
[[nodiscard]] PageResult capture_opened_page(OpenedPage opened, std::string_view url, std::string_view output_path,
                                             CaptureTimings* timings = nullptr, CaptureNotes* notes = nullptr,
                                             PageArchive* archive = nullptr,
                                             std::optional<PageCompleteness>* completeness = nullptr);

}  // namespace skimrook
