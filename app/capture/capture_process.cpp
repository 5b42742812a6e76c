#include "capture_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "browser_process.h"
#include "screenshotter.h"
#include "socks_relay.h"
#include "unique_fd.h"

extern char** environ;

namespace skimrook {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The child's end of the channel (a socket: the request comes in, the reply goes out).
constexpr const char* CHANNEL_FD_ENV = "SKIMROOK_CAPTURE_FD";
constexpr int CHILD_CHANNEL_FD = 3;
// The supervisor's process id, so that the child can tell when it has lost its supervisor even
// if that happened before the child could look.
constexpr const char* SUPERVISOR_ENV = "SKIMROOK_CAPTURE_SUPERVISOR";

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

// The running child, as the supervisor and Stop see it.
class ChildProcess final : public CaptureChild {
 public:
  // `scratch` is the child's folder, made by the supervisor and still empty when the child starts.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, UniqueFd channel, std::string scratch)
      : argv_(std::move(argv)), env_(std::move(env)), channel_(std::move(channel)), scratch_(std::move(scratch)) {}
  ~ChildProcess() override = default;

  // Forks and execs. Must run on a thread that outlives the child: the child receives SIGTERM
  // when this thread ends (that is how it is ended with the program).
  void start() {
    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    UniqueFd status_read, status_write;
    {
      int status[2];
      if (::pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create a pipe for the capture process.");
      status_read = UniqueFd(status[0]);
      status_write = UniqueFd(status[1]);
    }
    const int channel = channel_.get();
    const int status_fd = status_write.get();
    const pid_t parent = ::getpid();
    const char* scratch = scratch_.c_str();
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);

    std::lock_guard lock(mutex_);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("Cannot start the capture process: ") + std::strerror(errno));
    if (pid == 0) {
      // The ending signals stay blocked through exec until the child's own signal thread waits for
      // them: one that arrives while the child starts up then still removes its folder, where the
      // default action would end the child and leave the folder behind.
      ::sigprocmask(SIG_SETMASK, &ending, nullptr);
      for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) {
        // The supervisor is gone already and cannot remove the folder it made for this child.
        ::rmdir(scratch);
        ::_exit(127);
      }
      const int moved = ::fcntl(channel, F_DUPFD_CLOEXEC, CHILD_CHANNEL_FD + 1);
      if (moved < 0 || ::dup2(moved, CHILD_CHANNEL_FD) < 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      const int err = errno;
      [[maybe_unused]] const ssize_t ignored = ::write(status_fd, &err, sizeof err);
      ::_exit(127);
    }
    pid_ = pid;
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    status_write.reset();
    int exec_error = 0;
    ssize_t n;
    do {
      n = ::read(status_read.get(), &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
      reap_locked(true);
      throw std::runtime_error("Cannot start the capture process " + argv_[0] + ": " + std::strerror(exec_error));
    }
  }

  bool alive() override {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 || reaped_) return false;
    return !reap_locked(false);
  }

  bool wait_for(milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (pid_ <= 0) return false;
        if (reaped_ || reap_locked(false)) return true;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // The pidfd turns readable when the child ends; without one, look again shortly.
      if (pidfd_.get() >= 0) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)) + 1);
      } else {
        std::this_thread::sleep_for(std::min(left, milliseconds(5)));
      }
    }
  }

  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

  std::optional<int> exit_code() override {
    std::lock_guard lock(mutex_);
    return reaped_ ? std::optional<int>(exit_code_) : std::nullopt;
  }

  [[nodiscard]] pid_t pid() const override { return pid_; }

  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

 private:
  void signal(int sig) {
    std::lock_guard lock(mutex_);
    // Once reaped, the process id may already belong to someone else.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, sig);
  }

  // With mutex_ held. Returns true once the child has been reaped.
  bool reap_locked(bool block) {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;
    if (r < 0) {
      exit_code_ = -1;  // someone else reaped it; the status is lost
    } else if (WIFSIGNALED(status)) {
      exit_code_ = -WTERMSIG(status);
    } else {
      exit_code_ = WEXITSTATUS(status);
    }
    return true;
  }

  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  UniqueFd channel_;  // the child's end; kept only until the child has it
  std::string scratch_;
  std::mutex mutex_;
  std::atomic<pid_t> pid_{-1};  // read by pid() without the lock, from any thread
  UniqueFd pidfd_;
  bool reaped_ = false;
  int exit_code_ = 0;
};

bool env_has_name(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const fs::path& scratch) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (env_has_name(*e, CAPTURE_CHILD_ENV) || env_has_name(*e, CHANNEL_FD_ENV) ||
        env_has_name(*e, PROFILE_PARENT_ENV) || env_has_name(*e, SUPERVISOR_ENV)) {
      continue;
    }
    env.emplace_back(*e);
  }
  env.push_back(std::string(CAPTURE_CHILD_ENV) + "=1");
  env.push_back(std::string(CHANNEL_FD_ENV) + "=" + std::to_string(CHILD_CHANNEL_FD));
  env.push_back(std::string(PROFILE_PARENT_ENV) + "=" + scratch.string());
  env.push_back(std::string(SUPERVISOR_ENV) + "=" + std::to_string(::getpid()));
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

// ---- the child's side ----

void send_all(int fd, const std::string& data) {
  std::string_view left(data);
  while (!left.empty()) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

// Taken for good by whichever way out of the child comes first: the signal thread while it tidies
// up before the signal ends the child, or the capture's own end before the child exits. So the
// child never exits half-way through removing its folder (the capture fails as soon as its
// browser is killed, and its end would otherwise race the removal).
std::mutex& ending_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Removes the folder the supervisor made for this child, with the browser's profile inside it.
void remove_scratch_folder() {
  const char* scratch = std::getenv(PROFILE_PARENT_ENV);
  if (scratch != nullptr && *scratch != '\0') remove_tree_patiently(scratch);
}

// SIGTERM (or the program's end, through the parent-death signal) ends the browser first, then
// the child dies of the signal as it would have without this thread.
void start_signal_thread() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    ending_mutex().lock();  // never released: the child ends below
    kill_all_browsers();
    // The supervisor may be ending with the whole program and then cannot tidy up after this
    // child: its browser's folder goes now, before the signal ends the child.
    remove_scratch_folder();
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
}

// The request arrives as one or two JSON messages. A whole request (it has the page's "url")
// comes alone, up to the end of the stream. A child started ahead of its page first gets only the
// proxy and the browser settings, ended by a NUL byte, and later the page's "url" and
// "output_path", up to the end of the stream.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}

  // The next message: the bytes up to a NUL byte or to the end of the stream. Empty once the
  // stream has ended with nothing more.
  std::string next() {
    for (;;) {
      if (const auto nul = buffer_.find('\0'); nul != std::string::npos) {
        std::string message = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return message;
      }
      if (ended_) return std::exchange(buffer_, std::string());
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

Json failure_reply(const std::string& text) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = text;
  return reply;
}

Json success_reply(PageResult result, const CaptureNotes& notes) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  if (!notes.empty()) reply["notes"] = notes;
  return reply;
}

// The request's proxy as the browser reaches it. A SOCKS5 proxy is reached through a relay of the
// child's own: it gives the browser's streams the page's credentials and refuses the calls home
// that no switch of the browser stops.
std::optional<std::string> browser_proxy(const Json& request, std::optional<SocksRelay>& relay) {
  std::optional<std::string> proxy;
  if (const Json& p = request.at("proxy_server"); p.is_string()) proxy = p.get<std::string>();
  if (proxy) {
    if (auto upstream = parse_socks_proxy(*proxy)) {
      relay.emplace(std::move(*upstream), browser_background_hosts());
      proxy = relay->proxy_server();
    }
  }
  return proxy;
}

// `_capture_worker`: one capture, one reply.
Json capture_worker(const Json& request) {
  try {
    const std::string url = request.at("url").get<std::string>();
    const std::string output_path = request.at("output_path").get<std::string>();
    const BrowserOptions cfg = request.value("browser_cfg", Json::object()).get<BrowserOptions>();
    std::optional<SocksRelay> relay;
    const std::optional<std::string> proxy = browser_proxy(request, relay);
    CaptureNotes notes;
    PageResult result = capture_fullpage(url, output_path, proxy, cfg, nullptr, &notes);
    return success_reply(std::move(result), notes);
  } catch (const std::exception& e) {
    return failure_reply(e.what());
  }
}

// A child started ahead of its page: the browser starts and the page opens now, and the capture
// follows when the page's URL arrives. A page that could not be opened ahead is tried again from
// the start at its turn, so its failure is reported with the page, as a fresh child reports it.
// No reply when the supervisor closes the channel without sending a page: the page went to
// another child, and this one only closes its browser.
std::optional<Json> capture_worker_ahead(const Json& request, RequestReader& reader) {
  std::optional<SocksRelay> relay;
  std::optional<OpenedPage> opened;
  try {
    opened.emplace(open_capture_page(browser_proxy(request, relay),
                                      request.value("browser_cfg", Json::object()).get<BrowserOptions>()));
  } catch (const std::exception&) {
    opened.reset();
  }
  const std::string page_text = reader.next();
  if (page_text.empty()) return std::nullopt;
  try {
    const Json page = parse_json(page_text);
    const std::string url = page.at("url").get<std::string>();
    const std::string output_path = page.at("output_path").get<std::string>();
    if (!opened) {
      Json whole = request;
      whole["url"] = url;
      whole["output_path"] = output_path;
      return capture_worker(whole);
    }
    CaptureNotes notes;
    PageResult result = capture_opened_page(std::move(*opened), url, output_path, nullptr, &notes);
    return success_reply(std::move(result), notes);
  } catch (const std::exception& e) {
    return failure_reply(e.what());
  }
}

}  // namespace

int capture_child_main() {
  const char* supervisor_text = std::getenv(SUPERVISOR_ENV);
  const pid_t supervisor = supervisor_text != nullptr ? std::atoi(supervisor_text) : ::getppid();
  start_signal_thread();
  ::signal(SIGPIPE, SIG_IGN);
  const char* fd_text = std::getenv(CHANNEL_FD_ENV);
  const int fd = fd_text != nullptr ? std::atoi(fd_text) : -1;
  if (fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "Capture process started without its channel.\n");
    return 2;
  }
  // The browser must not inherit the channel, or the parent would never see it close.
  RequestReader reader(fd);
  std::optional<Json> reply;
  try {
    const Json request = parse_json(reader.next());
    reply = request.is_object() && !request.contains("url") ? capture_worker_ahead(request, reader)
                                                            : capture_worker(request);
  } catch (const std::exception& e) {
    reply = failure_reply(std::string("Invalid capture request: ") + e.what());
  }
  if (reply) send_all(fd, dump_json(*reply) + std::string(1, '\0'));
  ::close(fd);
  // Never released: a signal that comes now waits for the exit. A supervisor that has died
  // meanwhile can no longer remove the folder, so the child does.
  ending_mutex().lock();
  if (::getppid() != supervisor) remove_scratch_folder();
  return 0;
}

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
struct CaptureLaunch {
  explicit CaptureLaunch(SharedSlot<CaptureChild>& published) : slot(published) {}
  ~CaptureLaunch() { slot.clear(); }
  CaptureLaunch(const CaptureLaunch&) = delete;
  CaptureLaunch& operator=(const CaptureLaunch&) = delete;

  SharedSlot<CaptureChild>& slot;
  // Removed last, once the child has let go of it.
  ScratchDir scratch;
  UniqueFd channel;
  std::shared_ptr<ChildProcess> child;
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
  launch->child = std::make_shared<ChildProcess>(std::vector<std::string>{executable.string()},
                                                 child_environment(launch->scratch.path()), std::move(child_end),
                                                 launch->scratch.path().string());
  slot.put(launch->child);
  launch->child->start();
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
                       std::vector<std::string>* notes) {
  ChildProcess& child = *launch.child;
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
  // reserved name), or the failure it reports; no readable reply is a failure of its own.
  if (auto reply = parse_reply(received)) {
    if (reply->value("ok", false)) {
      if (auto lines = reply->find("notes"); notes != nullptr && lines != reply->end() && lines->is_array()) {
        for (const auto& line : *lines) {
          if (line.is_string()) notes->push_back(line.get<std::string>());
        }
      }
      Json result = reply->value("result", Json());
      if (!deliver || !result.is_object()) return result;
      result["screenshot"] = std::string(screenshot_path);
      const fs::path scratch_png = child_output(launch, screenshot_path, true);
      std::error_code ec;
      if (fs::exists(scratch_png, ec)) {
        try {
          deliver(scratch_png);
        } catch (const std::exception& e) {
          result["status"] = "error";
          result["error"] = e.what();
        }
      }
      return result;
    }
    auto error = reply->find("error");
    if (error == reply->end() || !error->is_string()) throw std::runtime_error("Unknown screenshot error.");
    throw std::runtime_error(error->get<std::string>());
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

PageResult capture_with_stop(const fs::path& executable, std::string_view page_url, std::string_view screenshot_path,
                             const std::optional<std::string>& proxy_server, const BrowserOptions& browser_cfg,
                             const StopFlag& stop, SharedSlot<CaptureChild>& active,
                             const std::function<void(const fs::path&)>& deliver, std::vector<std::string>* notes,
                             std::unique_ptr<CaptureAhead> ahead) {
  const bool delivered = static_cast<bool>(deliver);
  if (ahead && ahead->alive() && ahead->proxy_server() == proxy_server && ahead->browser_cfg() == browser_cfg) {
    CaptureLaunch& launch = ahead->launch();
    Json page = Json::object();
    page["url"] = std::string(page_url);
    page["output_path"] = child_output(launch, screenshot_path, delivered).string();
    launch.unsent += dump_json(page);
    return watch_child(launch, page_url, screenshot_path, stop, deliver, notes);
  }
  // A child started ahead that cannot take this page is ended; a fresh child takes the page.
  ahead.reset();
  std::unique_ptr<CaptureLaunch> launch = launch_child(executable, active);
  Json request = Json::object();
  request["url"] = std::string(page_url);
  request["output_path"] = child_output(*launch, screenshot_path, delivered).string();
  request["proxy_server"] = proxy_server ? Json(*proxy_server) : Json();
  request["browser_cfg"] = browser_cfg;
  launch->unsent = dump_json(request);
  return watch_child(*launch, page_url, screenshot_path, stop, deliver, notes);
}

}  // namespace skimrook
