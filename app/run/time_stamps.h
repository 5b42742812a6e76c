#pragma once
// Trusted time for a run: each RFC 3161 authority of evidence.timestamp_urls stamps the run's
// hash list, through the run's proxy.

#include <filesystem>

#include "run_context.h"
#include "run_setup.h"

namespace skimrook {

// Asks each authority in turn for a time stamp of `hash_list`, each request bounded by the page
// time-out and sent through the run's proxy (Tor when Tor is on); a Stop skips those not yet
// sent. Each reply is checked (granted, for this file, with the request's nonce) and saved beside
// the list: the first authority's as <list>.tsr, the k-th one's as <list>.<k>.tsr. Each saved stamp
// is the Live Log line "Time stamp saved: <path> (<time in UTC>)", each failure one line naming
// the authority. Never throws: the run's outcome stays as it was.
void save_time_stamps(RunContext& ctx, RunSetup& setup, const std::filesystem::path& hash_list);

}  // namespace skimrook
