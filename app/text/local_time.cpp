#include "local_time.h"

#include <cstdio>
#include <stdexcept>

namespace skimrook {

std::tm local_time(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw std::runtime_error("cannot read the local time");
  return tm;
}

std::string now_clock() {
  // Never throws: a clock that cannot be read stamps the line with midnight rather than lose it.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &parts);
  return buffer;
}

std::string now_iso_local() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::tm tm = local_time(ts.tv_sec);
  char buf[96];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  const long micros = ts.tv_nsec / 1000;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  // Whole minutes only: historical offsets with seconds do not occur in current zones.
  const long offset_min = tm.tm_gmtoff / 60;
  const long magnitude = offset_min < 0 ? -offset_min : offset_min;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_min < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  out += buf;
  return out;
}

}  // namespace skimrook
