#pragma once
// Whether a captured page's screenshot can show all of the page: what the browser still waited
// for, what failed and whether the page kept changing at the moment of the shot. A capture that
// silently misses a style sheet or an image would otherwise pass for a whole one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_style.h"

namespace skimrook {

// One request of the page that had not ended well when the screenshot was taken.
struct PageRequest {
  std::string url;
  std::string type;   // the browser's resource type: "Document", "Stylesheet", "Image", "XHR", ...
  std::string error;  // a failed one's: "HTTP 404" or the browser's ("net::ERR_CONTENT_LENGTH_MISMATCH")

  friend bool operator==(const PageRequest&, const PageRequest&) = default;
};

// The page as the browser had it at the moment of its screenshot. Only the page's parts (its
// documents, in any frame, style sheets, scripts, images and fonts) decide the verdict; the other
// requests (XHR, Fetch, beacons, WebSockets, event streams, media) are kept beside them, since
// pages keep some of those open for good.
struct PageCompleteness {
  std::vector<PageRequest> failed;   // an answer of 400 or more, or a load that failed and was not cancelled
  std::vector<PageRequest> pending;  // not finished
  std::vector<PageRequest> other_failed;
  std::vector<PageRequest> other_pending;
  long long parts = 0;      // the page's parts requested
  long long requests = 0;   // every request of the page (WebSockets included)
  bool load_event = false;  // the main document's load event had fired
  // The document's height (CSS px) as the screenshot began and once it was taken.
  std::optional<long long> height_before;
  std::optional<long long> height_after;
  // The main document's last answer (after its redirects); nullopt when none came.
  std::optional<int> http_status;
  // A page still loading or still growing at its first screenshot is shot once more; this is the
  // number of screenshots taken, the one kept, and the first one's reasons when it was not kept.
  int shots_taken = 1;
  int shot_kept = 1;
  std::vector<std::string> first_shot_reasons;

  [[nodiscard]] bool grew() const { return height_before && height_after && *height_before != *height_after; }
  [[nodiscard]] bool complete() const { return failed.empty() && pending.empty() && !grew() && load_event; }
  // Whether one more shot might do better: parts still loading, or a page still changing.
  [[nodiscard]] bool worth_another_shot() const { return !pending.empty() || grew(); }

  friend bool operator==(const PageCompleteness&, const PageCompleteness&) = default;
};

// Why a page may be incomplete, in this order, each present only when it applies:
// "2 failed (https://a/x.css: HTTP 404, https://a/y.png: net::ERR_CONTENT_LENGTH_MISMATCH)",
// "1 pending (https://a/z.png)", "height grew from 1200 to 1800 px" (or "shrank"), "no load event".
// At most five resources are named in all, the failed ones first; a list cut short ends with
// "and N more", and a list with no room left is only counted ("3 pending"). Empty for a complete
// page.
[[nodiscard]] std::vector<std::string> incompleteness_reasons(const PageCompleteness& page);

// The capture note of an incomplete page: "Page <url> may be incomplete: <reasons, joined by
// ", ">".
[[nodiscard]] std::string incomplete_note(std::string_view url, const PageCompleteness& page);

// The record's form, keys in this order: verdict ("complete" or "incomplete"), reasons, shots_taken,
// shot_kept, first_shot_reasons, load_event, http_status, parts, requests, height_before,
// height_after, failed, pending, other_failed, other_pending ({url, type, error} each, error only
// for the failed ones). Absent values are null.
[[nodiscard]] Json to_json(const PageCompleteness& page);

// The record's form read back, as the capture child sends it; nullopt for anything else.
[[nodiscard]] std::optional<PageCompleteness> completeness_from_json(const Json& json);

}  // namespace skimrook
