#pragma once
// The run's HTTP client on libcurl. One client per run; close() may come from any thread and
// makes the request in flight and every later request fail at once.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace skimrook {

struct HttpResponse {
  std::string final_url;
  long status = 0;
  // Header names lower-cased; for repeated headers the last value wins.
  std::map<std::string, std::string> headers;
  std::string body;  // decoded from its content coding

  // Header lookup regardless of case; nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Thrown for every failed request (no connection, time-out, proxy refusal, error status, closed).
struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GET with redirects followed. With fail_on_status, a final status outside 200..299 throws an
  // HttpError whose text names the status and the URL.
  virtual HttpResponse get(std::string_view url, bool fail_on_status) = 0;

  // HEAD with redirects followed; the status is not examined.
  virtual HttpResponse head(std::string_view url) = 0;

  // Streamed GET, redirects followed, failing on an error status before any chunk is delivered.
  // on_headers gets the response without body once headers have arrived; on_chunk gets each non-empty
  // decoded piece of the body as it arrives. Exceptions thrown by the callbacks abort the request
  // and propagate.
  virtual void get_stream(std::string_view url, const std::function<void(const HttpResponse&)>& on_headers,
                          const std::function<void(std::string_view)>& on_chunk) = 0;

  // From the next request on, each request offers the SOCKS proxy a user name of its own: `prefix`,
  // "-" and a counter. Tor keeps streams with different credentials on different circuits, so
  // no two requests share one. An empty prefix goes back to offering no credentials. Without a
  // SOCKS5 proxy, or with a user name in the proxy's address, it changes nothing. Call it from
  // the thread that makes the requests.
  virtual void isolate_proxy_streams(std::string prefix) = 0;

  // Releases connections; the request in flight and all later ones fail promptly. Safe to call twice
  // and from another thread.
  virtual void close() = 0;
};

// proxy_url: none for no proxy; a socks5:// proxy resolves host names through the proxy; an empty
// text makes every request fail with a clear message instead of connecting directly.
// timeout_s bounds each network step (connect, send, and no progress while receiving).
[[nodiscard]] std::shared_ptr<HttpClient> build_http_client(const std::optional<std::string>& proxy_url,
                                                            double timeout_s = 20.0,
                                                            const std::optional<std::string>& user_agent = {});

}  // namespace skimrook
