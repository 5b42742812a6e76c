#pragma once
// The captures of runs shared through Redis (run_queue.h): a worker machine's, and the
// coordinator's own beside them. Each capture slot takes a page whose lease ran out, else a new
// one, captures it in a fresh browser of its own into hidden files in the run's folders, and hands
// in its result; only the coordinator records (queue_scheduler.h).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "live_settings.h"
#include "redis_client.h"
#include "run_context.h"
#include "run_events.h"
#include "run_queue.h"
#include "shared_state.h"

namespace skimrook {

// Where this machine's Tor is: the only settings a worker takes from its own configuration.
struct LocalTor {
  std::string socks_proxy;
  std::string control_host;
  long long control_port = 0;
  std::string control_password;
};

// This machine's Tor as the run's live settings give it, with `socks_proxy` as its proxy.
[[nodiscard]] LocalTor local_tor(const LiveSettings& live, std::string socks_proxy);

// What one machine's captures serve.
struct QueueService {
  RedisAddress address;
  std::optional<std::string> password;
  std::filesystem::path base;        // this machine's Output Base Dir, resolved
  std::filesystem::path executable;  // the program's own, started again for each capture
  LocalTor tor;
  long long slots = 1;  // captures at once
  std::string role;     // "worker" or "coordinator", the start of the consumer's name
  // Serve only this run (the coordinator's own); otherwise every run whose marker is in base.
  std::optional<QueueRun> only;
  // Return once idle: at least one run joined, and no page is left to take in any of them.
  bool exit_when_idle = false;
};

// Serves pages until `stop` is set, or, with exit_when_idle, until idle and every result it handed
// in is recorded. A page in progress when `stop` is set is handed back unacknowledged (it is not a
// stop of the run); a page in progress when the run's stop key is set ends as stopped and is handed
// in. Live Log lines go to `say`. Runs on the calling thread, with one thread per slot. Throws
// RedisRefused when Redis refuses the password or the database (each slot ends on it).
void serve_queue(const QueueService& service, const StopFlag& stop, const std::function<void(std::string)>& say);

// The worker as a run of its own session (skimrook-run --worker): reads the request's worker URL,
// its Output Base Dir and this machine's Tor settings, and serves until Stop or, with
// exit_when_idle, until idle. Its end event has no record; a failure to start is its run_failure.
[[nodiscard]] RunEndedEvent run_worker(RunContext& ctx);

// Whether `proxy` (a socks5:// or socks5h:// URL) answers a SOCKS5 greeting within a few seconds;
// else why not.
[[nodiscard]] Result<void> socks_proxy_answers(const std::string& proxy);

}  // namespace skimrook
