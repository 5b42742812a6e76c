#include "page_capture.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "output_folder.h"
#include "utils.h"

namespace skimrook {

namespace {

// "001", "002", ... "999", "1000": the page's place in the list, at least three digits.
std::string page_number(long long idx) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03lld", idx);
  return buf;
}

}  // namespace

std::string screenshot_name(long long idx, const std::string& page_url) {
  return page_number(idx) + "_" + url_to_filename(page_url);
}

PageResult capture_page(RunContext& ctx, const RunSetup& setup, const std::string& page_url, const std::string& name,
                        const std::optional<std::string>& proxy_server, const StopFlag& stop,
                        SharedSlot<CaptureChild>& active, std::vector<std::string>* notes,
                        std::unique_ptr<CaptureAhead> ahead) {
  const OpenFolders& open = *setup.open;
  std::string planned = (setup.folders.screenshots / name).string();
  std::string failure = open.screenshots_error;
  std::optional<Reservation> reserved;
  if (open.screenshots) {
    try {
      reserved = reserve_name(*open.screenshots, name);
      planned = (setup.folders.screenshots / reserved->name).string();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!reserved) {
    PageResult page = make_page_result(page_url, planned);
    page.elapsed_ms = 0;
    page.error = failure;
    return page;
  }
  const auto deliver = [&](const std::filesystem::path& png) {
    PendingFile file(*open.screenshots, reserved->name);
    file.copy_from(png);
    (void)file.place_over(reserved->name, reserved->id);
  };
  return capture_with_stop(ctx.capture_executable, page_url, planned, proxy_server, setup.browser, stop, active,
                           deliver, notes, std::move(ahead));
}

}  // namespace skimrook
