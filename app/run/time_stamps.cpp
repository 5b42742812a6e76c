#include "time_stamps.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "output_folder.h"
#include "run_events.h"
#include "run_saving.h"
#include "timestamp.h"

namespace skimrook {

void save_time_stamps(RunContext& ctx, RunSetup& setup, const std::filesystem::path& hash_list) {
  const std::vector<std::string>& authorities = setup.evidence.timestamp_urls;
  if (authorities.empty()) return;
  const double timeout_s = std::max(1.0, static_cast<double>(setup.timeout_ms) / 1000.0);
  for (size_t k = 1; k <= authorities.size(); ++k) {
    if (ctx.stop_flag.is_set()) return;
    const std::string& authority = authorities[k - 1];
    try {
      // A client of its own per request, published for Stop, which closes it at once.
      const std::shared_ptr<HttpClient> client =
          build_http_client(setup.proxy_server, timeout_s, setup.user_agent, timeout_s);
      ctx.active_client.put(client);
      const TimestampResult stamp = request_timestamp(*client, authority, hash_list);
      ctx.active_client.clear();
      if (!stamp.ok) {
        say_not_written(ctx, setup, "Time stamp failed: " + stamp.error, OwedFile::kTimeStamp);
        continue;
      }
      const std::string name = timestamp_reply_name(hash_list.filename().string(), static_cast<int>(k));
      save_timestamp_reply(*setup.open->logs, name, stamp.reply_der);
      const std::filesystem::path saved = setup.folders.logs / name;
      ctx.emit(saved_event("Time stamp saved: " + saved.string() + " (" + stamp.time + ")", {saved}));
    } catch (const std::exception& e) {
      ctx.active_client.clear();
      say_not_written(ctx, setup, "Time stamp from " + authority + " failed: " + e.what(), OwedFile::kTimeStamp);
    }
  }
}

}  // namespace skimrook
