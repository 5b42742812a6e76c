#pragma once
// The local time as the program writes it: the Live Log's stamp and the record's start time. The
// run id, which names files, is now_stamp (utils.h).

#include <ctime>
#include <string>

namespace skimrook {

// The local time of `t`, with its UTC offset; throws std::runtime_error when it cannot be read.
[[nodiscard]] std::tm local_time(std::time_t t);

// Local time of day as "%H:%M:%S", as the Live Log stamps its lines.
[[nodiscard]] std::string now_clock();

// Local time now as ISO 8601 with microseconds (left out when zero) and the UTC offset ("+00:00" for UTC).
[[nodiscard]] std::string now_iso_local();

}  // namespace skimrook
