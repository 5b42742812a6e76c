#pragma once
// Records and events in failure messages: GoogleTest prints them, and `<<` writes them, in their
// JSON form.

#include <ostream>
#include <vector>

#include "json_style.h"
#include "run_record.h"

namespace skimrook {

inline std::ostream& operator<<(std::ostream& os, const PageResult& page) { return os << dump_json(to_json(page)); }
inline std::ostream& operator<<(std::ostream& os, const FileResult& file) { return os << dump_json(to_json(file)); }
inline std::ostream& operator<<(std::ostream& os, const CrawlEntry& entry) { return os << dump_json(to_json(entry)); }
inline std::ostream& operator<<(std::ostream& os, const RunRecord& record) { return os << dump_json(to_json(record)); }
inline std::ostream& operator<<(std::ostream& os, PageStatus status) { return os << status_text(status); }
inline std::ostream& operator<<(std::ostream& os, FileStatus status) { return os << status_text(status); }

// A list of records as the JSON array the log would hold, for messages that show them all.
template <typename Record>
Json json_list(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& record : records) out.push_back(to_json(record));
  return out;
}

}  // namespace skimrook
