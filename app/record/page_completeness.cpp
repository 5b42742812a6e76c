/*
 * Puts into words why a page may be incomplete, and converts its loading state to JSON and back.
 * incompleteness_reasons does the wording; incomplete_note joins its result into one sentence, and
 * to_json stores it beside the raw facts. completeness_from_json skips the verdict and the
 * reasons, since both can be worked out afresh from the facts it reads. Writer and reader must
 * agree on the other keys, because one that is missing makes the reader refuse the whole record.
 */
#include "page_completeness.h"

#include <cstddef>
#include <exception>

namespace skimrook {

namespace {

// The most resources a note names, in all.
constexpr std::size_t kNamedAtMost = 5;
// A URL longer than this (a data URL, say) is cut in the note; the record keeps it whole.
constexpr std::size_t kNoteUrlBytes = 200;

std::string note_url(const std::string& url) {
  if (url.empty()) return "(no URL)";
  if (url.size() <= kNoteUrlBytes) return url;
  // Steps back while the first byte left out is a UTF-8 continuation byte. With a three-byte
  // character at bytes 199 to 201, url[200] is such a byte, so `cut` drops to 199 and the whole
  // character goes.
  std::size_t cut = kNoteUrlBytes;
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;  // never inside a character
  return url.substr(0, cut) + "...";
}

// "2 failed (a: HTTP 404, b: net::ERR_FAILED)", naming at most `room` of them and taking what it
// names from `room`.
std::string listed(const std::vector<PageRequest>& requests, const char* what, std::size_t& room) {
  std::string out = std::to_string(requests.size()) + " " + what;
  if (room == 0) return out;
  // `room` is shared by the lists of one page. With 4 failed and 3 pending, the first call names 4
  // and leaves 1; the second names 1 and ends with ", and 2 more".
  const std::size_t named = std::min(room, requests.size());
  room -= named;
  out += " (";
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += ", ";
    out += note_url(requests[i].url);
    if (!requests[i].error.empty()) out += ": " + requests[i].error;
  }
  if (named < requests.size()) out += ", and " + std::to_string(requests.size() - named) + " more";
  return out + ")";
}

// Without `with_error` the error key is left out altogether, so requests_from must be given the
// same flag for the same list, or its at("error") throws.
Json requests_json(const std::vector<PageRequest>& requests, bool with_error) {
  Json out = Json::array();
  for (const PageRequest& request : requests) {
    Json one = Json::object();
    one["url"] = request.url;
    one["type"] = request.type;
    if (with_error) one["error"] = request.error;
    out.push_back(std::move(one));
  }
  return out;
}

Json optional_json(const std::optional<long long>& value) { return value ? Json(*value) : Json(); }

// Reads one list of the record's form; throws nlohmann's errors for a wrong shape.
std::vector<PageRequest> requests_from(const Json& json, const char* key, bool with_error) {
  std::vector<PageRequest> out;
  for (const Json& one : json.at(key)) {
    PageRequest request;
    request.url = one.at("url").get<std::string>();
    request.type = one.at("type").get<std::string>();
    if (with_error) request.error = one.at("error").get<std::string>();
    out.push_back(std::move(request));
  }
  return out;
}

std::optional<long long> optional_whole(const Json& json, const char* key) {
  const Json& value = json.at(key);
  if (value.is_null()) return std::nullopt;
  // Throwing keeps a wrong type apart from null, which stands for an absent value;
  // completeness_from_json catches this along with nlohmann's own errors.
  if (!value.is_number_integer()) throw std::invalid_argument(key);
  return value.get<long long>();
}

}  // namespace

std::vector<std::string> incompleteness_reasons(const PageCompleteness& page) {
  std::vector<std::string> reasons;
  std::size_t room = kNamedAtMost;
  // Failed requests go first because they draw on `room` before the pending ones. An empty list is
  // skipped, as listed() would give "0 failed ()" for it.
  if (!page.failed.empty()) reasons.push_back(listed(page.failed, "failed", room));
  if (!page.pending.empty()) reasons.push_back(listed(page.pending, "pending", room));
  // grew() is true only when both heights are known and differ, so both can be dereferenced; it
  // covers shrinking as well.
  if (page.grew()) {
    reasons.push_back(std::string("height ") + (*page.height_after > *page.height_before ? "grew" : "shrank") +
                      " from " + std::to_string(*page.height_before) + " to " + std::to_string(*page.height_after) +
                      " px");
  }
  if (!page.load_event) reasons.emplace_back("no load event");
  return reasons;
}

// Meant for a page that is not complete: with no reasons the sentence would stop after the colon.
std::string incomplete_note(std::string_view url, const PageCompleteness& page) {
  std::string note = "Page " + std::string(url) + " may be incomplete: ";
  const std::vector<std::string> reasons = incompleteness_reasons(page);
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) note += ", ";
    note += reasons[i];
  }
  return note;
}

Json to_json(const PageCompleteness& page) {
  Json out = Json::object();
  out["verdict"] = page.complete() ? "complete" : "incomplete";
  out["reasons"] = incompleteness_reasons(page);
  out["shots_taken"] = page.shots_taken;
  out["shot_kept"] = page.shot_kept;
  out["first_shot_reasons"] = page.first_shot_reasons;
  out["load_event"] = page.load_event;
  out["http_status"] = page.http_status ? Json(*page.http_status) : Json();
  out["parts"] = page.parts;
  out["requests"] = page.requests;
  out["height_before"] = optional_json(page.height_before);
  out["height_after"] = optional_json(page.height_after);
  out["failed"] = requests_json(page.failed, true);
  out["pending"] = requests_json(page.pending, false);
  out["other_failed"] = requests_json(page.other_failed, true);
  out["other_pending"] = requests_json(page.other_pending, false);
  return out;
}

std::optional<PageCompleteness> completeness_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  try {
    // Handed out only after every read has succeeded; the first missing key or wrong type throws,
    // and the half-filled page is dropped.
    PageCompleteness page;
    page.shots_taken = json.at("shots_taken").get<int>();
    page.shot_kept = json.at("shot_kept").get<int>();
    page.first_shot_reasons = json.at("first_shot_reasons").get<std::vector<std::string>>();
    page.load_event = json.at("load_event").get<bool>();
    if (const std::optional<long long> status = optional_whole(json, "http_status")) {
      page.http_status = static_cast<int>(*status);
    }
    page.parts = json.at("parts").get<long long>();
    page.requests = json.at("requests").get<long long>();
    page.height_before = optional_whole(json, "height_before");
    page.height_after = optional_whole(json, "height_after");
    page.failed = requests_from(json, "failed", true);
    page.pending = requests_from(json, "pending", false);
    page.other_failed = requests_from(json, "other_failed", true);
    page.other_pending = requests_from(json, "other_pending", false);
    return page;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace skimrook
