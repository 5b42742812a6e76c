#include "run_watch.h"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <type_traits>

namespace skimrook::cli {
namespace {

constexpr std::string_view kCapturing = "Capturing ";

// Cuts `text` to at most `columns` characters of UTF-8, never inside a character.
std::string cut_to(std::string text, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (seen == columns) return text.substr(0, at);
    ++seen;
  }
  return text;
}

}  // namespace

std::string clock_text(std::chrono::seconds duration) {
  const long long total = std::max<long long>(0, duration.count());
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  char buf[48];
  if (hours > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", minutes, seconds);
  }
  return buf;
}

void ProgressLine::see(const Event& event) {
  if (const auto* status = std::get_if<StatusEvent>(&event)) {
    status_ = status->message;
    // "Capturing 3/12: <url>"
    const std::string_view text = status->message;
    if (!text.starts_with(kCapturing)) return;
    const auto slash = text.find('/');
    const auto colon = text.find(": ");
    if (slash == std::string_view::npos || colon == std::string_view::npos || slash > colon) return;
    try {
      page_ = std::stoll(std::string(text.substr(kCapturing.size(), slash - kCapturing.size())));
      pages_ = std::stoll(std::string(text.substr(slash + 1, colon - slash - 1)));
      url_ = std::string(text.substr(colon + 2));
    } catch (const std::exception&) {
      page_ = pages_ = 0;
    }
  } else if (const auto* progress = std::get_if<ProgressEvent>(&event)) {
    percent_ = progress->value;
  }
}

std::string ProgressLine::text(std::chrono::seconds elapsed, int width) const {
  if (status_.empty()) return {};
  std::string line;
  if (pages_ > 0) {
    line = "Page " + std::to_string(page_) + "/" + std::to_string(pages_) + "  " + clock_text(elapsed);
    if (percent_ > 0.0 && percent_ < 100.0) {
      const double left = static_cast<double>(elapsed.count()) * (100.0 - percent_) / percent_;
      line += "  ~" + clock_text(std::chrono::seconds(static_cast<long long>(left))) + " left";
    }
    line += "  " + url_;
  } else {
    line = clock_text(elapsed) + "  " + status_;
  }
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return cut_to(std::move(line), static_cast<std::size_t>(std::max(1, width - 1)));
}

void RunOutcome::see(const Event& event) {
  if (const auto* log = std::get_if<LogEvent>(&event)) {
    if (log->message.starts_with("Pipeline error: ")) pipeline_error_ = true;
    if (log->message == "No pages were discovered from the starting URL.") no_pages_ = true;
    if (log->not_written) owed_file_missing_ = true;
  } else if (const auto* page = std::get_if<PageEvent>(&event)) {
    if (page->page.status == PageStatus::success) ++captured_;
  }
}

int RunOutcome::exit_status(bool pipeline_threw, std::optional<int> stop_signal) const {
  if (stop_signal == SIGINT) return 130;
  if (stop_signal == SIGTERM) return 143;
  if (pipeline_threw || pipeline_error_ || no_pages_ || captured_ == 0 || owed_file_missing_) return 1;
  return 0;
}

void IncompletePages::see(const Event& event) {
  const auto* page = std::get_if<PageEvent>(&event);
  if (page == nullptr) return;
  ++pages_;
  if (page->completeness && !page->completeness->complete()) ++incomplete_;
}

std::optional<std::string> IncompletePages::line() const {
  if (incomplete_ == 0) return std::nullopt;
  return std::to_string(incomplete_) + " of " + std::to_string(pages_) + " pages may be incomplete.";
}

}  // namespace skimrook::cli
