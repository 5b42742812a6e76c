// The supervisor's side of a capture child: it makes the child's folder and channel, starts the
// program again as the child (capture_child.cpp), sends the request, watches the child to its end
// or to Stop, and reads its one reply.

#include "capture_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "browser_process.h"
#include "capture_channel.h"
#include "child_process.h"
#include "process_scan.h"
#include "unique_fd.h"

extern char** environ;

namespace skimrook {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A folder the supervisor makes for one child and removes after it: the child's browser keeps its
// profile there, so nothing is left behind even when the child is killed before it can tidy up.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (scratch_parent() / "skimrook-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error(std::string("Cannot create a folder for the capture: ") + std::strerror(errno));
    }
    path_ = tmpl;
  }
  ~ScratchDir() { remove_tree_patiently(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The running child, as the supervisor and Stop see it. Dropping the last reference ends and
// reaps a child that is still running.
class CaptureChildProcess final : public CaptureChild {
 public:
  // Forks and execs. Must run on a thread that outlives the child: the child receives SIGTERM
  // when this thread ends (that is how it is ended with the program). Throws std::runtime_error.
  void start(std::vector<std::string> argv, std::vector<std::string> env, int channel, const std::string& scratch) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    options.descriptors.push_back({channel, kChildChannelFd});
    // A process group of its own: a signal to the program's group (Ctrl-C in a terminal) reaches
    // the child only through its supervisor, which ends it and so lets it take its browser along.
    options.grouping = SpawnOptions::Grouping::kOwnGroup;
    options.parent_death_signal = SIGTERM;
    // The ending signals stay blocked through exec until the child's own signal thread waits for
    // them: one that arrives while the child starts up then still removes its folder, where the
    // default action would end the child and leave the folder behind.
    options.blocked_signals = {SIGTERM, SIGINT, SIGHUP};
    options.orphan_folder = scratch;
    try {
      process_.start(options);
    } catch (const SpawnError& e) {
      if (e.step() == SpawnError::Step::kPipe) {
        throw std::runtime_error("Cannot create a pipe for the capture process.");
      }
      if (e.step() == SpawnError::Step::kFork) {
        throw std::runtime_error(std::string("Cannot start the capture process: ") + std::strerror(e.error()));
      }
      throw std::runtime_error("Cannot start the capture process " + options.argv[0] + ": " + std::strerror(e.error()));
    }
  }

  bool alive() override { return process_.alive(); }
  bool wait_for(milliseconds limit) override { return process_.wait_for(limit); }
  void terminate() override { process_.signal(SIGTERM); }
  void kill() override { process_.signal(SIGKILL); }
  std::optional<int> exit_code() override { return process_.exit_code(); }
  [[nodiscard]] pid_t pid() const override { return process_.pid(); }
  [[nodiscard]] int pidfd() const { return process_.pidfd(); }
  // SIGTERM, a short wait, SIGKILL; returns once the child has been reaped.
  void end() { process_.end(); }

 private:
  ChildProcess process_;
};

bool env_has_name(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const fs::path& scratch) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (env_has_name(*e, kCaptureChildEnv) || env_has_name(*e, kChannelFdEnv) || env_has_name(*e, kProfileParentEnv) ||
        env_has_name(*e, kSupervisorEnv) || env_has_name(*e, kBrowserVersionEnv)) {
      continue;
    }
    env.emplace_back(*e);
  }
  env.push_back(std::string(kCaptureChildEnv) + "=1");
  env.push_back(std::string(kChannelFdEnv) + "=" + std::to_string(kChildChannelFd));
  env.push_back(std::string(kProfileParentEnv) + "=" + scratch.string());
  env.push_back(std::string(kSupervisorEnv) + "=" + std::to_string(::getpid()));
  // The headless shell's version is needed for each page (for the User-Agent that the full
  // browser would send); read here once per run, it spares every child running the binary.
  try {
    const fs::path browser = find_chromium(true);
    if (is_headless_shell(browser)) {
      const std::string version = browser_version(browser);
      if (!version.empty()) env.push_back(std::string(kBrowserVersionEnv) + "=" + version + " " + browser.string());
    }
  } catch (const std::runtime_error&) {
    // No browser: the child reports that itself.
  }
  return env;
}

// Reads what is there without blocking; false once the other end has closed.
bool drain(int fd, std::string& into) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      into.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Sends what the socket takes without blocking; returns the bytes still to send.
std::string_view push(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return data;
    return {};  // the child is gone or does not read; its exit tells the rest
  }
  return data;
}

// The reply is one JSON document followed by a NUL byte; anything else is no reply.
std::optional<Json> parse_reply(const std::string& bytes) {
  const auto end = bytes.find('\0');
  if (end == std::string::npos) return std::nullopt;
  try {
    Json reply = parse_json(std::string_view(bytes).substr(0, end));
    if (reply.is_object()) return reply;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<SharedSlot<CaptureChild>> CaptureChildGroup::add_slot() {
  auto slot = std::make_shared<SharedSlot<CaptureChild>>();
  std::lock_guard lock(mutex_);
  slots_.push_back(slot);
  return slot;
}

void CaptureChildGroup::remove_slot(const std::shared_ptr<SharedSlot<CaptureChild>>& slot) {
  std::lock_guard lock(mutex_);
  slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
}

std::vector<std::shared_ptr<CaptureChild>> CaptureChildGroup::members() const {
  std::vector<std::shared_ptr<CaptureChild>> out;
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    if (auto child = slot->get()) out.push_back(std::move(child));
  }
  return out;
}

bool CaptureChildGroup::alive() {
  for (const auto& child : members()) {
    if (child->alive()) return true;
  }
  return false;
}

bool CaptureChildGroup::wait_for(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  bool all_ended = true;
  for (const auto& child : members()) {
    if (!child->alive()) continue;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !child->wait_for(left)) all_ended = false;
  }
  return all_ended;
}

// Every member gets the signal before any is waited for, so that they all end at once.
void CaptureChildGroup::terminate() {
  for (const auto& child : members()) child->terminate();
}

void CaptureChildGroup::kill() {
  for (const auto& child : members()) child->kill();
}

void end_capture_child(CaptureChild& child) {
  try {
    child.terminate();
    if (child.wait_for(milliseconds(1000))) return;
    child.kill();
    child.wait_for(milliseconds(1000));
  } catch (...) {
    // Ending a child is best effort by contract; nothing here may escape to the caller.
  }
}

// One capture child as its supervisor holds it: the folder made for it, the channel, the child
// itself and the request bytes the channel has not taken yet. While it exists the child is
// published in its slot.
namespace {

std::atomic<int> captures_alive{0};

// Counts a capture from its start to the removal of its folder.
struct CaptureCount {
  CaptureCount() { ++captures_alive; }
  ~CaptureCount() { --captures_alive; }
  CaptureCount(const CaptureCount&) = delete;
  CaptureCount& operator=(const CaptureCount&) = delete;
};

}  // namespace

int captures_in_progress() { return captures_alive.load(); }

struct CaptureLaunch {
  explicit CaptureLaunch(SharedSlot<CaptureChild>& published) : slot(published) {}
  // A child still running is ended and reaped before its folder goes. A child that did not finish
  // by itself (killed from outside, or ended here) had no chance to end its browser, whose helper
  // processes can then go on writing into the folder, and even make it again, after it is
  // removed: every process that names the folder on its command line is ended first.
  ~CaptureLaunch() {
    slot.clear();
    if (child) {
      child->end();
      if (child->exit_code() != 0) kill_processes_naming(scratch.path().string(), milliseconds(5000));
    }
  }
  CaptureLaunch(const CaptureLaunch&) = delete;
  CaptureLaunch& operator=(const CaptureLaunch&) = delete;

  CaptureCount counted;  // first, so that it ends last, once the folder has gone
  SharedSlot<CaptureChild>& slot;
  // Removed last, once the child has let go of it.
  ScratchDir scratch;
  UniqueFd channel;
  std::shared_ptr<CaptureChildProcess> child;
  std::string unsent;
  std::optional<std::string> proxy_server;
  BrowserOptions browser_cfg;
};

namespace {

// Makes the channel and the folder, then starts the child, published in `slot` before it starts
// so that Stop can always reach it.
std::unique_ptr<CaptureLaunch> launch_child(const fs::path& executable, SharedSlot<CaptureChild>& slot) {
  // The channel: one socket pair, the request going down and the reply coming back.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error(std::string("Cannot create the capture channel: ") + std::strerror(errno));
  }
  UniqueFd channel(pair[0]);
  UniqueFd child_end(pair[1]);
  auto launch = std::make_unique<CaptureLaunch>(slot);
  launch->channel = std::move(channel);
  launch->child = std::make_shared<CaptureChildProcess>();
  slot.put(launch->child);
  launch->child->start({executable.string()}, child_environment(launch->scratch.path()), child_end.get(),
                       launch->scratch.path().string());
  return launch;
}

// Where the child writes the PNG. The scratch folder belongs to this supervisor alone, so nothing
// planted in the output folder can redirect the child's write; deliver() then moves the PNG in
// through the run's open folder.
fs::path child_output(const CaptureLaunch& launch, std::string_view screenshot_path, bool delivered) {
  return delivered ? launch.scratch.path() / "screenshot.png" : fs::path(std::string(screenshot_path));
}

// Sends the rest of the request and watches the child to its end, keeping the channel drained so
// that a big reply never blocks its exit; then reads its one reply.
PageResult watch_child(CaptureLaunch& launch, std::string_view page_url, std::string_view screenshot_path,
                       const StopFlag& stop, const std::function<void(const fs::path&)>& deliver,
                       std::vector<std::string>* notes, std::optional<PageCompleteness>* completeness) {
  CaptureChildProcess& child = *launch.child;
  const int channel = launch.channel.get();
  std::string_view unsent(launch.unsent);
  unsent = push(channel, unsent);
  if (unsent.empty()) ::shutdown(channel, SHUT_WR);
  std::string received;
  bool open = true;

  while (child.alive()) {
    if (stop.is_set()) {
      end_capture_child(child);
      return make_stopped_page(page_url, screenshot_path);
    }
    std::vector<pollfd> fds;
    if (open) fds.push_back({channel, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0});
    if (child.pidfd() >= 0) fds.push_back({child.pidfd(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    if (open) open = drain(channel, received);
    if (open && !unsent.empty()) {
      unsent = push(channel, unsent);
      if (unsent.empty()) ::shutdown(channel, SHUT_WR);
    }
  }
  if (open) drain(channel, received);

  // Read the child's one reply: a captured page (its notes handed on, its PNG delivered into the
  // reserved name), or the failure it reports; no readable reply, or a reply whose page record
  // cannot be read, is a failure of its own.
  if (auto reply = parse_reply(received)) {
    if (!reply->value("ok", false)) {
      auto error = reply->find("error");
      if (error == reply->end() || !error->is_string()) throw std::runtime_error("Unknown screenshot error.");
      throw std::runtime_error(error->get<std::string>());
    }
    if (std::optional<PageResult> result = page_from_json(reply->value("result", Json()))) {
      if (auto lines = reply->find("notes"); notes != nullptr && lines != reply->end() && lines->is_array()) {
        for (const auto& line : *lines) {
          if (line.is_string()) notes->push_back(line.get<std::string>());
        }
      }
      if (auto verdict = reply->find("completeness"); completeness != nullptr && verdict != reply->end()) {
        *completeness = completeness_from_json(*verdict);
      }
      if (!deliver) return *result;
      result->screenshot = std::string(screenshot_path);
      const fs::path scratch_png = child_output(launch, screenshot_path, true);
      std::error_code ec;
      if (fs::exists(scratch_png, ec)) {
        try {
          deliver(scratch_png);
        } catch (const std::exception& e) {
          result->status = PageStatus::error;
          result->error = e.what();
          if (completeness != nullptr) completeness->reset();
        }
      }
      return *result;
    }
  }
  if (stop.is_set()) return make_stopped_page(page_url, screenshot_path);
  const std::optional<int> code = child.exit_code();
  if (code && *code != 0) {
    throw std::runtime_error("Screenshot process exited with code " + std::to_string(*code) + ".");
  }
  throw std::runtime_error("Screenshot process finished without returning a result.");
}

}  // namespace

CaptureAhead::CaptureAhead(std::unique_ptr<CaptureLaunch> launch) : launch_(std::move(launch)) {}

CaptureAhead::~CaptureAhead() {
  if (launch_ && launch_->child) end_capture_child(*launch_->child);
}

const std::optional<std::string>& CaptureAhead::proxy_server() const { return launch_->proxy_server; }
const BrowserOptions& CaptureAhead::browser_cfg() const { return launch_->browser_cfg; }
bool CaptureAhead::alive() const { return launch_ && launch_->child && launch_->child->alive(); }

std::unique_ptr<CaptureAhead> start_capture_ahead(const fs::path& executable,
                                                  const std::optional<std::string>& proxy_server,
                                                  const BrowserOptions& browser_cfg, SharedSlot<CaptureChild>& slot) {
  std::unique_ptr<CaptureLaunch> launch = launch_child(executable, slot);
  launch->proxy_server = proxy_server;
  launch->browser_cfg = browser_cfg;
  Json request = Json::object();
  request["proxy_server"] = proxy_server ? Json(*proxy_server) : Json();
  request["browser_cfg"] = browser_cfg;
  // The first part of the request ends with a NUL byte; the page's part follows at its turn.
  const std::string first = dump_json(request) + std::string(1, '\0');
  launch->unsent = std::string(push(launch->channel.get(), first));
  return std::make_unique<CaptureAhead>(std::move(launch));
}

Json recording_to_json(const CaptureRecording& recording, std::string_view screenshot_path) {
  Json json = Json::object();
  json["warc_path"] = recording.warc_path.string();
  json["max_response_bytes"] = recording.max_response_bytes;
  json["max_page_bytes"] = recording.max_page_bytes;
  json["provenance"] = recording.provenance;
  const fs::path shot(screenshot_path);
  json["screenshot"] =
      recording.base_dir.empty() ? shot.filename().string() : shot.lexically_relative(recording.base_dir).string();
  return json;
}

PageResult capture_with_stop(const fs::path& executable, std::string_view page_url, std::string_view screenshot_path,
                             const std::optional<std::string>& proxy_server, const BrowserOptions& browser_cfg,
                             const StopFlag& stop, SharedSlot<CaptureChild>& active,
                             const std::function<void(const fs::path&)>& deliver, std::vector<std::string>* notes,
                             std::unique_ptr<CaptureAhead> ahead, const CaptureRecording* recording,
                             std::optional<PageCompleteness>* completeness) {
  const bool delivered = static_cast<bool>(deliver);
  if (ahead && ahead->alive() && ahead->proxy_server() == proxy_server && ahead->browser_cfg() == browser_cfg) {
    CaptureLaunch& launch = ahead->launch();
    Json page = Json::object();
    page["url"] = std::string(page_url);
    page["output_path"] = child_output(launch, screenshot_path, delivered).string();
    if (recording != nullptr) page["recording"] = recording_to_json(*recording, screenshot_path);
    launch.unsent += dump_json(page);
    return watch_child(launch, page_url, screenshot_path, stop, deliver, notes, completeness);
  }
  // A child started ahead that cannot take this page is ended; a fresh child takes the page.
  ahead.reset();
  std::unique_ptr<CaptureLaunch> launch = launch_child(executable, active);
  Json request = Json::object();
  request["url"] = std::string(page_url);
  request["output_path"] = child_output(*launch, screenshot_path, delivered).string();
  request["proxy_server"] = proxy_server ? Json(*proxy_server) : Json();
  request["browser_cfg"] = browser_cfg;
  if (recording != nullptr) request["recording"] = recording_to_json(*recording, screenshot_path);
  launch->unsent = dump_json(request);
  return watch_child(*launch, page_url, screenshot_path, stop, deliver, notes, completeness);
}

}  // namespace skimrook
