// The capture child's side: the program's own executable started again by the supervisor
// (capture_process.cpp). It reads its request from the channel, captures the page in a browser of
// its own and sends back one reply; on SIGTERM, or when its supervisor ends, it takes its browser
// and its folder with it.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "browser_process.h"
#include "capture_channel.h"
#include "capture_process.h"
#include "network_recorder.h"
#include "proxy_address.h"
#include "screenshotter.h"
#include "socks_relay.h"

namespace skimrook {

namespace {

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
  const char* scratch = std::getenv(kProfileParentEnv);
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

Json success_reply(const PageResult& result, const CaptureNotes& notes,
                   const std::optional<PageCompleteness>& completeness) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["result"] = to_json(result);
  if (!notes.empty()) reply["notes"] = notes;
  if (completeness) reply["completeness"] = to_json(*completeness);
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

// The page's archive file, made before anything else of the page when the request asks for one,
// so that it exists whatever becomes of the capture. Throws std::runtime_error for a recording
// that cannot be read or a file that cannot be made.
std::unique_ptr<PageArchive> page_archive(const Json& page) {
  const auto found = page.find("recording");
  if (found == page.end() || found->is_null()) return nullptr;
  const Json& json = *found;
  const auto text = [&json](const char* key) {
    const auto value = json.find(key);
    if (value == json.end() || !value->is_string() || value->get<std::string>().empty()) {
      throw std::runtime_error(std::string("Invalid capture request: the recording's ") + key + " is not a text.");
    }
    return value->get<std::string>();
  };
  const auto whole = [&json](const char* key) {
    const auto value = json.find(key);
    if (value == json.end() || !value->is_number_integer()) {
      throw std::runtime_error(std::string("Invalid capture request: the recording's ") + key +
                               " is not a whole number.");
    }
    return value->get<long long>();
  };
  PageArchiveSettings settings;
  settings.warc_path = text("warc_path");
  settings.max_response_bytes = whole("max_response_bytes");
  settings.max_page_bytes = whole("max_page_bytes");
  settings.screenshot = text("screenshot");
  const auto provenance = json.find("provenance");
  if (provenance == json.end() || !provenance->is_object()) {
    throw std::runtime_error("Invalid capture request: the recording's provenance is not an object.");
  }
  settings.provenance = *provenance;
  return std::make_unique<PageArchive>(std::move(settings));
}

// A whole request: one capture, one reply.
Json capture_worker(const Json& request) {
  try {
    const std::string url = request.at("url").get<std::string>();
    const std::string output_path = request.at("output_path").get<std::string>();
    const BrowserOptions cfg = request.value("browser_cfg", Json::object()).get<BrowserOptions>();
    const std::unique_ptr<PageArchive> archive = page_archive(request);
    std::optional<SocksRelay> relay;
    const std::optional<std::string> proxy = browser_proxy(request, relay);
    CaptureNotes notes;
    std::optional<PageCompleteness> completeness;
    PageResult result = capture_fullpage(url, output_path, proxy, cfg, nullptr, &notes, archive.get(), &completeness);
    return success_reply(result, notes, completeness);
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
      if (page.contains("recording")) whole["recording"] = page["recording"];
      return capture_worker(whole);
    }
    const std::unique_ptr<PageArchive> archive = page_archive(page);
    CaptureNotes notes;
    std::optional<PageCompleteness> completeness;
    PageResult result =
        capture_opened_page(std::move(*opened), url, output_path, nullptr, &notes, archive.get(), &completeness);
    return success_reply(result, notes, completeness);
  } catch (const std::exception& e) {
    return failure_reply(e.what());
  }
}

}  // namespace

int capture_child_main() {
  const char* supervisor_text = std::getenv(kSupervisorEnv);
  const pid_t supervisor = supervisor_text != nullptr ? std::atoi(supervisor_text) : ::getppid();
  start_signal_thread();
  ::signal(SIGPIPE, SIG_IGN);
  const char* fd_text = std::getenv(kChannelFdEnv);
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

std::optional<int> start_program() {
  // Every capture child inherits this, so it must be set before anything else.
  const char* home = std::getenv("HOME");
  const std::string browsers = std::string(home != nullptr ? home : "") + "/.cache/skimrook/browsers";
  setenv(kBrowsersPathEnv, browsers.c_str(), 1);
  if (std::getenv(kCaptureChildEnv) != nullptr) return capture_child_main();
  return std::nullopt;
}

}  // namespace skimrook
