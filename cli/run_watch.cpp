#include "run_watch.h"

#include <cstdio>
#include <type_traits>

namespace skimrook::cli {
namespace {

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
  if (const auto* capture = std::get_if<CaptureStartedEvent>(&event)) {
    status_ = capturing_text(*capture);
    page_ = capture->index;
    pages_ = capture->total;
    url_ = capture->url;
  } else if (const auto* status = std::get_if<StatusEvent>(&event)) {
    status_ = status->message;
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

int exit_status(const RunEndedEvent& ended) {
  if (ended.stopped && ended.stop_signal == StopSignal::kSigint) return 130;
  if (ended.stopped && ended.stop_signal == StopSignal::kSigterm) return 143;
  const bool failed = ended.pipeline_error || ended.run_failure;
  if (failed || ended.pages_found == 0 || ended.pages_captured == 0 || !ended.not_written.empty()) return 1;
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
