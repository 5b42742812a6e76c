#pragma once
// One page's capture into a screenshot name reserved for it beforehand.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_process.h"
#include "run_context.h"
#include "run_setup.h"

namespace skimrook {

// How a page's traffic went, for its provenance record: whether Tor was on, the host and port of
// the run's proxy `run_proxy` (never a user name or password of its own), the name that kept the
// page's streams apart when its proxy `page_proxy` carries one of ours (each page with an identity
// of its own), and whether Tor accepted that new identity.
[[nodiscard]] Json tor_provenance(bool tor_enabled, const std::optional<std::string>& run_proxy,
                                  const std::optional<std::string>& page_proxy, std::optional<bool> rotation_answered);

// The page's screenshot name: its place in the list, at least three digits ("001"), "_" and the
// name url_to_filename makes from its URL.
[[nodiscard]] std::string screenshot_name(long long idx, const std::string& page_url);

// Captures `page_url` in a capture child into `name` in the screenshots folder, reserved before
// the capture so that no later run can take the name and the record never points at another
// run's picture (a failed page keeps its empty file). A name that cannot be reserved gives an
// error page without starting a child. The child is published in `active` for Stop, and `stop`
// ends the capture. `notes` receives what the capture got past (a cut picture, stopped scripts,
// the browser's error page). A child started ahead of the page (`ahead`) is used when it suits
// the page, or else ended. `completeness` receives a captured page's verdict on its completeness.
// When the run keeps an archive, the page's WARC file is appended to the run's at once, or, with
// `page_warc`, left for the caller to hand to RunArchive::take_page_file (its path put there).
// Runs on the worker thread, or on a capture's own thread when pages are captured side by side;
// that thread must outlive the child.
[[nodiscard]] PageResult capture_page(RunContext& ctx, const RunSetup& setup, const std::string& page_url,
                                      const std::string& name, const std::optional<std::string>& proxy_server,
                                      const StopFlag& stop, SharedSlot<CaptureChild>& active,
                                      std::vector<std::string>* notes, std::unique_ptr<CaptureAhead> ahead = nullptr,
                                      std::optional<PageCompleteness>* completeness = nullptr,
                                      std::filesystem::path* page_warc = nullptr);

}  // namespace skimrook
