#pragma once
// One session of runs for a front end (the window, the command line, the bench, the tests): the
// state a run shares with its front end, made in one place, and the worker thread that runs it.
// A front end asks the session for a run, reads the run's typed events from it and asks it to
// stop; it never assembles a RunContext itself.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "capture_process.h"
#include "http_client.h"
#include "json_style.h"
#include "live_settings.h"
#include "run_events.h"
#include "run_request.h"
#include "run_state.h"

namespace skimrook {

// Owns the event queue, the in-memory configuration and the live settings, the stop flag, the
// slots of the running HTTP client and capture children, and the worker thread of a run. At most
// one run is live at a time.
//
// Every run ends with one RunEndedEvent, the last of its events in the queue, whatever happened.
//
// Ownership: the worker shares the session's state. A session destroyed while its worker still
// runs lets the worker go (detached), and the state lives on until the worker ends; the run is
// neither stopped nor waited for.
//
// Threads: start, run, wait and the destructor on the front end's thread; the rest on any thread.
class RunSession {
 public:
  // A session whose runs start `executable` again for each capture and resolve a relative Output
  // Base Dir against `working_dir`, with `config` as the in-memory configuration.
  RunSession(Json config, std::filesystem::path executable, std::filesystem::path working_dir);
  ~RunSession();
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  // The in-memory configuration: a front end's save writes into it, a run reads it.
  [[nodiscard]] GuardedConfig& config();
  // What a run reads again while it runs; the front end sets it.
  [[nodiscard]] LiveSettings& live();

  // Starts a run of `request` on a worker thread. False, with nothing done, while a run is live.
  // The stop flag is left as it is: a front end lowers it as it begins to start a run
  // (stop_flag().clear()), so that a Stop made while it got the run ready still stops the run at
  // its first test.
  bool start(RunRequest request);
  // Runs `request` to its end on the calling thread (the bench, the tests) and returns its end
  // event, which is also queued. Must not be called while a run is live.
  RunEndedEvent run(RunRequest request);
  // True from start (or run) until the run has queued its end event.
  [[nodiscard]] bool running() const;
  // Waits for the worker thread of the last start to end. Front end's thread.
  void wait();

  // What Stop does: raises the stop flag (noting `by`, the signal that asked for it, for the
  // run's end event), closes the run's HTTP client (its requests fail at once) and ends the
  // running capture children (SIGTERM, then SIGKILL: up to about two seconds). The run goes on to
  // write its log and report. Without a live run it only raises the flag. Never throws.
  void stop(StopSignal by = StopSignal::kNone) noexcept;
  // What the program does to a run it leaves behind as it ends: raises the stop flag, so that the
  // run starts no other capture child, and ends the running one and waits for it (its browser and
  // folder go with it). Never throws.
  void abandon() noexcept;
  // The stop flag that stop() raises and the run tests (tests raise it alone, to see the run's
  // own tests end its captures).
  [[nodiscard]] StopFlag& stop_flag();

  // Puts an event of the front end's own at the tail of the queue, after the run's (the command
  // line says there that a signal asked for a stop). Never blocks; never throws.
  void post(Event event) noexcept;
  // The next event, without waiting (the window's poll).
  [[nodiscard]] std::optional<Event> try_next();
  // The next event, waiting until `deadline` at most (the command line).
  [[nodiscard]] std::optional<Event> next_until(std::chrono::steady_clock::time_point deadline);

  // The slots through which Stop reaches the run's HTTP client and capture children; tests look
  // at them.
  [[nodiscard]] SharedSlot<HttpClient>& active_client();
  [[nodiscard]] SharedSlot<CaptureChild>& active_capture();

 private:
  struct Shared;
  // Runs `request` on the calling thread with the shared state, then queues its end event.
  static RunEndedEvent run_with(Shared& shared, const RunRequest& request);
  // Reaps the last worker and forgets the last stop's signal, as a run begins.
  void begin();

  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace skimrook
