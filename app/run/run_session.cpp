/*
 * Carries out one run at a time, on a worker thread (start) or on the caller's own (run), while
 * other threads may stop it and take its events. Both ways claim the running flag, call begin,
 * then go through run_with, which queues the end event and frees the flag. The state lives in
 * Shared, held by shared_ptr, so a worker can outlast its session.
 */
#include "run_session.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "queue_capture.h"
#include "run_context.h"
#include "run_pipeline.h"

namespace skimrook {

struct RunSession::Shared {
  Shared(Json config, std::filesystem::path executable, std::filesystem::path working_dir)
      : cfg(std::move(config)), executable(std::move(executable)), working_dir(std::move(working_dir)) {}

  GuardedConfig cfg;
  // Built from cfg, so cfg must stay declared above it: members are initialised in order of
  // declaration.
  LiveSettings live{cfg};
  EventQueue events;
  StopFlag stop;
  SharedSlot<HttpClient> active_client;
  SharedSlot<CaptureChild> active_capture;
  const std::filesystem::path executable;
  const std::filesystem::path working_dir;

  std::atomic<bool> running{false};
  // The signal that asked for the live run's stop, noted before the flag is raised, so that a run
  // that ends stopped finds it.
  std::mutex signal_mutex;
  StopSignal stop_signal = StopSignal::kNone;
};

RunSession::RunSession(Json config, std::filesystem::path executable, std::filesystem::path working_dir)
    : shared_(std::make_shared<Shared>(std::move(config), std::move(executable), std::move(working_dir))) {}

RunSession::~RunSession() {
  // Destroying a joinable std::thread ends the process, and joining would block until the run is
  // over. The detached worker keeps Shared alive through its own pointer.
  if (worker_.joinable()) worker_.detach();
}

GuardedConfig& RunSession::config() { return shared_->cfg; }

LiveSettings& RunSession::live() { return shared_->live; }

RunEndedEvent RunSession::run_with(Shared& shared, const RunRequest& request) {
  RunContext ctx{.request = request,
                 .live = shared.live,
                 .cfg = shared.cfg,
                 .events = shared.events,
                 .stop_flag = shared.stop,
                 .active_client = shared.active_client,
                 .active_capture_process = shared.active_capture,
                 .capture_executable = shared.executable,
                 .working_dir = shared.working_dir};
  RunEndedEvent ended;
  try {
    ended = request.worker.empty() ? run_pipeline(ctx) : run_worker(ctx);
  } catch (...) {
    // run_pipeline keeps its failures; only a want of memory gets here.
    ended.run_failure = "unknown error";
    ended.stopped = shared.stop.is_set();
  }
  if (ended.stopped) {
    std::lock_guard lock(shared.signal_mutex);
    ended.stop_signal = shared.stop_signal;
  }
  // The end event goes in before the flag is cleared, so whoever sees running() turn false finds
  // it already queued, and no later run's events precede it. A failed put is swallowed so that the
  // flag is still cleared; otherwise every later start would be refused.
  try {
    shared.events.put(ended);
  } catch (...) {
  }
  shared.running.store(false);
  return ended;
}

void RunSession::begin() {
  // The previous worker has queued its last event; reap its thread before starting the next run.
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(shared_->signal_mutex);
  shared_->stop_signal = StopSignal::kNone;
}

bool RunSession::start(RunRequest request) {
  // The exchange tests and claims in one step, so of two simultaneous callers only one goes on.
  if (shared_->running.exchange(true)) return false;
  begin();
  // The lambda owns the request and a share of the state, and does not capture the session itself.
  worker_ = std::thread([shared = shared_, request = std::move(request)] { (void)run_with(*shared, request); });
  return true;
}

RunEndedEvent RunSession::run(RunRequest request) {
  if (shared_->running.exchange(true)) throw std::logic_error("a run is already live in this session");
  begin();
  return run_with(*shared_, request);
}

bool RunSession::running() const { return shared_->running.load(); }

void RunSession::wait() {
  if (worker_.joinable()) worker_.join();
}

void RunSession::stop(StopSignal by) noexcept {
  {
    std::lock_guard lock(shared_->signal_mutex);
    // The first named signal wins: a second stop during the same run leaves it unchanged.
    if (shared_->stop_signal == StopSignal::kNone) shared_->stop_signal = by;
  }
  stop_run(shared_->stop, shared_->active_client, shared_->active_capture);
}

void RunSession::abandon() noexcept { abandon_run(shared_->stop, shared_->active_capture); }

StopFlag& RunSession::stop_flag() { return shared_->stop; }

void RunSession::post(Event event) noexcept {
  try {
    shared_->events.put(std::move(event));
  } catch (...) {
    // Out of memory: the event is lost, the run goes on.
  }
}

std::optional<Event> RunSession::try_next() { return shared_->events.try_get(); }

std::optional<Event> RunSession::next_until(std::chrono::steady_clock::time_point deadline) {
  return shared_->events.get_until(deadline);
}

SharedSlot<HttpClient>& RunSession::active_client() { return shared_->active_client; }

SharedSlot<CaptureChild>& RunSession::active_capture() { return shared_->active_capture; }

}  // namespace skimrook
