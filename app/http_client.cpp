#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "url.h"

namespace skimrook {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto it = headers.find(ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {

constexpr long kMaxRedirects = 20;
constexpr const char* kDefaultUserAgent = "Skimrook/1.0";
// How long close() waits for the request in flight to notice it before leaving the release of
// the connections to that request (or to the destructor).
constexpr auto kCloseReleaseWait = std::chrono::milliseconds(500);

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// curl_global_init is not thread-safe before 7.84 and must run once; do it on first use.
void ensure_curl_global() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// curl rejects spaces and raw bytes in URLs; links found in pages often hold them. Escape what is
// not allowed in a URL the way browsers do (UTF-8 bytes as %XX), leaving everything else as it is.
std::string escape_for_request(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    const bool escape = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
                        c == '`' || c == '{' || c == '|' || c == '}';
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Only absolute http(s) URLs with a host reach curl: curl itself would guess a scheme for
// "example.com" and quietly fetch something else than what was asked.
std::string checked_request_url(std::string_view url) {
  UrlParts parts;
  try {
    parts = split_url(url);
  } catch (const UrlError& e) {
    throw HttpError(e.what());
  }
  const std::string quoted = "'" + std::string(url) + "'";
  if (!parts.scheme) {
    throw HttpError("Invalid URL " + quoted + ": no scheme supplied (expected http:// or https://)");
  }
  const std::string scheme = ascii_lower(*parts.scheme);
  if (scheme != "http" && scheme != "https") {
    throw HttpError("Invalid URL " + quoted + ": unsupported scheme '" + *parts.scheme + "'");
  }
  if (!parts.authority || parts.authority->empty()) {
    throw HttpError("Invalid URL " + quoted + ": no host supplied");
  }
  parts.fragment.reset();
  return escape_for_request(parts.str());
}

enum class Method { kGet, kHead };

// State of one transfer, reached from curl's callbacks.
struct Transfer {
  HttpResponse response;
  std::string reason;  // reason phrase of the last status line
  bool fail_on_status = false;
  bool headers_delivered = false;
  bool status_failed = false;
  const std::function<void(const HttpResponse&)>* on_headers = nullptr;
  const std::function<void(std::string_view)>* on_chunk = nullptr;  // null: collect into body
  const BodyPolicy* policy = nullptr;                               // bounds the collected body; null: no bound
  bool body_checked = false;                                        // the policy has seen the headers
  bool ended_after_headers = false;                                 // the policy declined the body; not a failure
  bool body_too_large = false;
  const std::atomic<bool>* closed = nullptr;
  CURL* easy = nullptr;
  std::exception_ptr error;  // thrown by a callback; rethrown once the transfer is torn down
};

bool status_ok(long status) { return status >= 200 && status <= 299; }

std::string status_text(long status, const std::string& reason, const std::string& url) {
  std::string text = "HTTP " + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text + " for url: " + url;
}

void fill_final_url(Transfer& t) {
  char* effective = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    t.response.final_url = effective;
  }
  long code = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) t.response.status = code;
}

// Called once per header line, for every response of a redirect chain; a status line starts a
// new header set so that only the final response's headers remain.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.closed->load()) return 0;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    t.reason.clear();
    const size_t first = line.find(' ');
    if (first != std::string_view::npos) {
      const size_t second = line.find(' ', first + 1);
      if (second != std::string_view::npos) t.reason = trim_ascii(line.substr(second + 1));
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t.response.headers[ascii_lower(trim_ascii(line.substr(0, colon)))] = trim_ascii(line.substr(colon + 1));
  return n;
}

// Delivers the headers of the final response once, failing first on an error status if asked.
bool deliver_headers(Transfer& t) {
  if (t.headers_delivered) return true;
  t.headers_delivered = true;
  fill_final_url(t);
  if (t.fail_on_status && !status_ok(t.response.status)) {
    t.status_failed = true;
    return false;
  }
  if (t.on_headers != nullptr && *t.on_headers) {
    try {
      (*t.on_headers)(t.response);
    } catch (...) {
      t.error = std::current_exception();
      return false;
    }
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.closed->load()) return 0;
  if (n == 0) return 0;
  if (t.on_chunk == nullptr) {
    if (t.policy != nullptr) {
      if (!t.body_checked) {
        t.body_checked = true;
        fill_final_url(t);
        if (t.fail_on_status && !status_ok(t.response.status)) {
          t.status_failed = true;
          return 0;
        }
        if (t.policy->wanted && !t.policy->wanted(t.response)) {
          t.ended_after_headers = true;
          return 0;
        }
      }
      if (t.policy->max_bytes >= 0 && static_cast<unsigned long long>(t.response.body.size()) + n >
                                          static_cast<unsigned long long>(t.policy->max_bytes)) {
        t.body_too_large = true;
        t.response.body = std::string();  // the part read so far is of no use
        return 0;
      }
    }
    t.response.body.append(data, n);
    return n;
  }
  if (!deliver_headers(t)) return 0;
  try {
    (*t.on_chunk)(std::string_view(data, n));
  } catch (...) {
    t.error = std::current_exception();
    return 0;
  }
  return n;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(std::optional<std::string> proxy, double timeout_s, std::optional<std::string> user_agent,
                 double transfer_timeout_s)
      : proxy_(std::move(proxy)),
        timeout_s_(timeout_s),
        transfer_timeout_s_(transfer_timeout_s),
        user_agent_(std::move(user_agent)) {
    ensure_curl_global();
    if (proxy_) {
      const std::string trimmed = trim_ascii(*proxy_);
      proxy_ = trimmed;
      // "socks5://" would resolve names locally and leak the visited host names past the proxy.
      if (ascii_lower(trimmed).starts_with("socks5://")) proxy_ = "socks5h://" + trimmed.substr(9);
    }
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) throw HttpError("Cannot initialise the HTTP client (libcurl)");
  }

  ~CurlHttpClient() override = default;

  HttpResponse get(std::string_view url, bool fail_on_status) override {
    Transfer t;
    t.fail_on_status = fail_on_status;
    perform(url, Method::kGet, t);
    return std::move(t.response);
  }

  HttpResponse get_bounded(std::string_view url, bool fail_on_status, const BodyPolicy& policy) override {
    Transfer t;
    t.fail_on_status = fail_on_status;
    t.policy = &policy;
    perform(url, Method::kGet, t);
    return std::move(t.response);
  }

  HttpResponse head(std::string_view url) override {
    Transfer t;
    perform(url, Method::kHead, t);
    return std::move(t.response);
  }

  void get_stream(std::string_view url, const std::function<void(const HttpResponse&)>& on_headers,
                  const std::function<void(std::string_view)>& on_chunk) override {
    Transfer t;
    t.fail_on_status = true;
    t.on_headers = &on_headers;
    t.on_chunk = &on_chunk;
    perform(url, Method::kGet, t);
  }

  void close() override {
    {
      const std::lock_guard<std::mutex> guard(handles_mutex_);
      if (closed_.exchange(true)) return;
      // Wakes the curl_multi_poll of the request in flight, or the next one.
      if (multi_) curl_multi_wakeup(multi_.get());
    }
    // Give the request in flight a moment to return the handles, then free them here. This polls
    // try_lock rather than using std::timed_mutex: its clock-based lock is invisible to the
    // thread sanitizer of this toolchain, which then misses the ordering it gives.
    const auto deadline = std::chrono::steady_clock::now() + kCloseReleaseWait;
    std::unique_lock<std::mutex> lock(request_mutex_, std::defer_lock);
    while (!lock.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    release_handles();
  }

 private:
  // Caller holds request_mutex_.
  void release_handles() {
    const std::lock_guard<std::mutex> guard(handles_mutex_);
    easy_.reset();
    multi_.reset();  // closes the cached connections
  }

  [[noreturn]] void throw_closed(const std::string& url) {
    throw HttpError("Request cancelled: the HTTP client was closed (url: " + url + ")");
  }

  void configure(CURL* easy, const std::string& url, Method method, Transfer& t, char* error_buffer) {
    curl_easy_reset(easy);  // keeps the connection cache of the multi handle
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // never wait for a resolver thread on abort
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto timeout_ms = static_cast<long>(std::max(1.0, std::ceil(timeout_s_ * 1000.0)));
    const auto timeout_whole_s = static_cast<long>(std::max(1.0, std::ceil(timeout_s_)));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // No byte moving in either direction for the time-out fails the transfer; this bounds the
    // send, the wait for the answer and every pause in the body, however long the body is.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout_whole_s);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (transfer_timeout_s_ > 0 && t.on_chunk == nullptr) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max(1.0, std::ceil(transfer_timeout_s_ * 1000.0))));
    }
    const std::string& agent = user_agent_ && !user_agent_->empty() ? *user_agent_ : default_agent_;
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    // An empty string turns off the proxy environment variables; curl reads them otherwise.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
    if (method == Method::kHead) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  }

  void perform(std::string_view url_text, Method method, Transfer& t) {
    const std::string url_copy(url_text);
    const std::lock_guard<std::mutex> lock(request_mutex_);
    if (closed_.load()) {
      if (easy_ || multi_) release_handles();
      throw_closed(url_copy);
    }
    if (proxy_ && proxy_->empty()) {
      throw HttpError("No proxy address given (empty proxy setting); refusing to connect without it (url: " + url_copy +
                      ")");
    }
    const std::string url = checked_request_url(url_text);

    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* easy = easy_.get();
    CURLM* multi = multi_.get();
    t.closed = &closed_;
    t.easy = easy;
    configure(easy, url, method, t, error_buffer);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw HttpError("Cannot start request for url: " + url);
    const CURLcode result = run_transfer(multi, easy);
    curl_multi_remove_handle(multi, easy);
    const bool was_closed = closed_.load();
    if (was_closed) release_handles();

    if (t.error) std::rethrow_exception(t.error);
    if (was_closed) throw_closed(url_copy);
    if (t.status_failed) throw HttpError(status_text(t.response.status, t.reason, t.response.final_url));
    if (t.body_too_large) {
      throw HttpError("Response body larger than " + std::to_string(t.policy->max_bytes) + " bytes (the " +
                      t.policy->limit_name + " limit) for url: " + t.response.final_url);
    }
    if (t.ended_after_headers) return;
    if (result != CURLE_OK) {
      std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result);
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      const char* kind = result == CURLE_OPERATION_TIMEDOUT ? "Request timed out" : "Request failed";
      throw HttpError(std::string(kind) + " for url: " + url + ": " + detail);
    }
    fill_final_url(t);
    if (t.on_chunk != nullptr) {
      // An empty body: the headers have not been handed over yet.
      if (!deliver_headers(t)) {
        if (t.error) std::rethrow_exception(t.error);
        throw HttpError(status_text(t.response.status, t.reason, t.response.final_url));
      }
    } else if (t.fail_on_status && !status_ok(t.response.status)) {
      throw HttpError(status_text(t.response.status, t.reason, t.response.final_url));
    }
  }

  // Drives one transfer to its end, or to a close() from another thread.
  CURLcode run_transfer(CURLM* multi, CURL* easy) {
    while (true) {
      if (closed_.load()) return CURLE_ABORTED_BY_CALLBACK;
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return CURLE_FAILED_INIT;
      if (running == 0) break;
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
    int pending = 0;
    for (CURLMsg* msg = curl_multi_info_read(multi, &pending); msg != nullptr;
         msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
    }
    return CURLE_FAILED_INIT;
  }

  std::optional<std::string> proxy_;
  double timeout_s_;
  double transfer_timeout_s_;
  std::optional<std::string> user_agent_;
  std::string default_agent_ =
      std::string(kDefaultUserAgent) + " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;

  std::mutex request_mutex_;  // one request at a time; held while easy_ and multi_ are in use
  std::mutex handles_mutex_;  // orders the release of multi_ against close()'s wake-up
  std::atomic<bool> closed_{false};
  MultiHandle multi_;
  EasyHandle easy_;
};

}  // namespace

std::shared_ptr<HttpClient> build_http_client(const std::optional<std::string>& proxy_url, double timeout_s,
                                              const std::optional<std::string>& user_agent, double transfer_timeout_s) {
  return std::make_shared<CurlHttpClient>(proxy_url, timeout_s, user_agent, transfer_timeout_s);
}

}  // namespace skimrook
