/*
 * Captures one page through a child process and puts its picture over a file name reserved
 * beforehand. capture_page reserves the name, passes capture_with_stop a callback that stores the
 * picture, and adds a WARC recording with a provenance note when the run keeps an archive. It
 * relies on setup.open, so the output folders must have been opened first. tor_provenance takes
 * all it needs as arguments, so a queue worker can use it without a RunSetup.
 */
#include "page_capture.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "output_folder.h"
#include "proxy_address.h"
#include "run_saving.h"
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

// Values that are not known are written as null rather than left out, so newnym_answered keeps
// true, false and no answer apart.
Json tor_provenance(bool tor_enabled, const std::optional<std::string>& run_proxy_text,
                    const std::optional<std::string>& page_proxy, std::optional<bool> rotation_answered) {
  Json tor = Json::object();
  tor["enabled"] = tor_enabled;
  const std::optional<SocksProxyAddress> run_proxy =
      run_proxy_text ? parse_proxy_address(*run_proxy_text) : std::nullopt;
  tor["proxy_host"] = run_proxy ? Json(run_proxy->host) : Json(nullptr);
  tor["proxy_port"] = run_proxy ? Json(run_proxy->port) : Json(nullptr);
  // The page's own SOCKS user name is ours (the run's mark), unlike a login typed into the address.
  const std::optional<SocksProxyAddress> page = page_proxy ? parse_proxy_address(*page_proxy) : std::nullopt;
  const bool own_name = page && page->username && !(run_proxy && run_proxy->username);
  tor["isolation"] = own_name ? Json(*page->username) : Json(nullptr);
  tor["newnym_answered"] = rotation_answered ? Json(*rotation_answered) : Json(nullptr);
  return tor;
}

std::string screenshot_name(long long idx, const std::string& page_url) {
  return page_number(idx) + "_" + url_to_filename(page_url);
}

PageResult capture_page(RunContext& ctx, const RunSetup& setup, const std::string& page_url, const std::string& name,
                        const std::optional<std::string>& proxy_server, const StopFlag& stop,
                        SharedSlot<CaptureChild>& active, std::vector<std::string>* notes,
                        std::unique_ptr<CaptureAhead> ahead, std::optional<PageCompleteness>* completeness,
                        std::filesystem::path* page_warc) {
  const OpenFolders& open = *setup.open;
  std::string planned = (setup.folders.screenshots / name).string();
  std::string failure = open.screenshots_error;
  std::optional<Reservation> reserved;
  if (open.screenshots) {
    try {
      reserved = reserve_name(*open.screenshots, name);
      // The reserved name may differ from the one asked for, so the path is rebuilt from it.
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
  // Borrows reserved and open by reference, so it must not be kept beyond this call.
  const auto deliver = [&](const std::filesystem::path& png) {
    try {
      PendingFile file(*open.screenshots, reserved->name);
      file.copy_from(png);
      (void)file.place_over(reserved->name, reserved->id);
    } catch (const std::exception& e) {
      say_if_disk_full(ctx, setup, e);
      // Rethrown so that capture_with_stop learns that the picture was not stored.
      throw;
    }
  };
  if (!setup.archive) {
    return capture_with_stop(ctx.capture_executable, page_url, planned, proxy_server, setup.browser, stop, active,
                             deliver, notes, std::move(ahead), nullptr, completeness);
  }
  CaptureRecording recording;
  recording.warc_path = setup.archive->page_file();
  recording.max_response_bytes = setup.evidence.max_response_bytes;
  recording.max_page_bytes = setup.evidence.max_page_bytes;
  recording.base_dir = setup.base;
  // Whether Tor was on comes from the run's recorded settings, not from the live box, which may
  // have changed since.
  recording.provenance["tor"] = tor_provenance(setup.payload.settings.tor_enabled, setup.proxy_server, proxy_server,
                                               setup.archive->rotation_answer());
  PageResult page = capture_with_stop(ctx.capture_executable, page_url, planned, proxy_server, setup.browser, stop,
                                      active, deliver, notes, std::move(ahead), &recording, completeness);
  // Neither branch looks at the page's status, so the WARC path of a failed capture is handed on
  // too.
  if (page_warc != nullptr) {
    *page_warc = recording.warc_path;
  } else {
    setup.archive->take_page_file(recording.warc_path);
  }
  return page;
}

}  // namespace skimrook
