#include "redis_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ascii.h"
#include "value_reading.h"

namespace skimrook {

namespace {

constexpr std::string_view kScheme = "redis://";
constexpr std::string_view kTlsScheme = "rediss://";

// The characters of a host name: letters, digits, '-', '.' and '_' (which some local names use).
bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_ipv6_address(std::string_view host) {
  in6_addr parsed{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &parsed) == 1;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// The host and port as messages and URLs write them, an IPv6 address in brackets.
std::string host_and_port(const RedisAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using ContextHandle = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyHandle = std::unique_ptr<redisReply, ReplyFree>;

// Holds SIGPIPE back from this thread while hiredis writes to its socket, which it does with plain
// write(): a server that has gone then shows up as EPIPE, not as a signal that ends the process. A
// SIGPIPE raised meanwhile is taken back before the thread's mask is restored, unless one was
// already pending before.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_mask_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        sigtimedwait(&pipe_, nullptr, &no_wait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

RedisReply convert_reply(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::kError;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.items.reserve(reply.elements);
      for (size_t i = 0; i < reply.elements; ++i) out.items.push_back(convert_reply(*reply.element[i]));
      break;
    default:  // REDIS_REPLY_NIL
      out.kind = RedisReply::Kind::kNil;
      break;
  }
  return out;
}

// The pointers and lengths hiredis takes a command's arguments as.
struct CommandArgv {
  explicit CommandArgv(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("a Redis command needs at least its name");
    if (args.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      throw std::invalid_argument("a Redis command with too many arguments");
    }
    for (const auto& arg : args) {
      pointers.push_back(arg.data());
      lengths.push_back(arg.size());
    }
  }
  [[nodiscard]] int count() const { return static_cast<int>(pointers.size()); }
  // hiredis takes the array as not const, but only reads it.
  [[nodiscard]] const char** argv() const { return const_cast<const char**>(pointers.data()); }

  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
};

}  // namespace

Result<RedisAddress> parse_redis_url(std::string_view url) {
  if (url.size() >= kTlsScheme.size() && ascii_iequals(url.substr(0, kTlsScheme.size()), kTlsScheme)) {
    return Failure{
        "this build's Redis client has no TLS, so it cannot open a rediss:// URL; reach the server through a "
        "tunnel (stunnel or ssh -L) and give the tunnel's redis:// address"};
  }
  if (url.size() < kScheme.size() || !ascii_iequals(url.substr(0, kScheme.size()), kScheme)) {
    return Failure{"a Redis URL begins with redis://"};
  }
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) {
    return Failure{"a Redis URL holds no user name or password; the password comes only from the configuration file"};
  }

  RedisAddress address;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Failure{"a Redis URL's IPv6 address lacks its closing ']'"};
    const std::string_view host = authority.substr(1, close - 1);
    if (!is_ipv6_address(host)) return Failure{"a Redis URL's host in brackets is not an IPv6 address"};
    address.host = std::string(host);
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return Failure{"a Redis URL has text after its IPv6 address's ']'"};
      port_text = authority.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = authority.find(':');
    if (colon != authority.rfind(':')) return Failure{"an IPv6 address in a Redis URL goes in brackets"};
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return Failure{"a Redis URL names no host"};
    if (!is_host_name(host)) {
      return Failure{"a Redis URL's host is not a name or an address (an IPv6 address goes in brackets)"};
    }
    address.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port) {
    const auto port = all_digits(port_text) ? read_decimal(port_text) : std::nullopt;
    if (!port || *port < 1 || *port > 65535) return Failure{"a Redis URL's port is not a number in 1..65535"};
    address.port = static_cast<int>(*port);
  }

  if (slash != std::string_view::npos) {
    const std::string_view db_text = rest.substr(slash + 1);
    const auto end = db_text.find_first_not_of("0123456789");
    if (end != std::string_view::npos && end > 0) {
      return Failure{"a Redis URL has text after its database number"};
    }
    if (!all_digits(db_text)) return Failure{"a Redis URL's database, after the '/', is not a plain decimal number"};
    const auto db = read_decimal(db_text);
    if (!db || *db > std::numeric_limits<int>::max()) return Failure{"a Redis URL's database number is too large"};
    address.db = static_cast<int>(*db);
  }
  return address;
}

std::string redis_url(const RedisAddress& address) {
  std::string url = std::string(kScheme) + host_and_port(address);
  if (address.db != 0) url += "/" + std::to_string(address.db);
  return url;
}

struct RedisClient::Impl {
  RedisAddress address;
  std::optional<std::string> password;
  std::chrono::milliseconds timeout;
  ContextHandle context;

  [[nodiscard]] std::string where() const { return "Redis at " + host_and_port(address); }

  // Drops the connection and throws why it failed; call right after hiredis reported an error,
  // while errno still holds the cause of an I/O error.
  [[noreturn]] void fail() {
    const int saved_errno = errno;
    const int err = context->err;
    const std::string text = context->errstr;
    context.reset();
    switch (err) {
      case REDIS_ERR_IO:
        // A socket time-out: hiredis's blocking reads and writes end with EAGAIN.
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
          throw RedisUnavailable(where() + " did not answer within " + std::to_string(timeout.count()) + " ms");
        }
        throw RedisUnavailable("the connection to " + where() + " broke: " + text);
      case REDIS_ERR_EOF:
        throw RedisUnavailable(where() + " closed the connection");
      case REDIS_ERR_PROTOCOL:
        throw RedisUnavailable(where() + " sent a reply that is not Redis's protocol: " + text);
      default:
        throw RedisUnavailable("the connection to " + where() + " failed: " + text);
    }
  }

  // One command on the open connection, its reply as hiredis gives it.
  ReplyHandle send(const CommandArgv& argv) {
    ReplyHandle reply(
        static_cast<redisReply*>(redisCommandArgv(context.get(), argv.count(), argv.argv(), argv.lengths.data())));
    if (!reply) fail();
    return reply;
  }

  // The server's text of a refusal, left out when it would repeat the password.
  [[nodiscard]] std::string refusal_text(const redisReply& reply) const {
    const std::string text(reply.str, reply.len);
    if (password && !password->empty() && text.find(*password) != std::string::npos) return "";
    return ": " + text;
  }

  void connect() {
    const timeval tv = to_timeval(timeout);
    context.reset(redisConnectWithTimeout(address.host.c_str(), address.port, tv));
    if (!context) throw RedisUnavailable(where() + " cannot be reached: out of memory for the connection");
    if (context->err != 0) {
      const std::string text = context->errstr;
      context.reset();
      throw RedisUnavailable(where() + " cannot be reached: " + text);
    }
    // hiredis opens its socket without close-on-exec; a browser or helper started later must not
    // inherit the connection.
    const int fd_flags = fcntl(context->fd, F_GETFD);
    if (fd_flags >= 0) fcntl(context->fd, F_SETFD, fd_flags | FD_CLOEXEC);
    if (redisSetTimeout(context.get(), tv) != REDIS_OK) fail();
    if (password) {
      const ReplyHandle reply = send(CommandArgv({"AUTH", *password}));
      if (reply->type == REDIS_REPLY_ERROR) {
        const std::string text = refusal_text(*reply);
        context.reset();
        throw RedisRefused(where() + " refused the password" + text);
      }
    }
    if (address.db != 0) {
      const ReplyHandle reply = send(CommandArgv({"SELECT", std::to_string(address.db)}));
      if (reply->type == REDIS_REPLY_ERROR) {
        const std::string text(reply->str, reply->len);
        context.reset();
        throw RedisRefused(where() + " refused database " + std::to_string(address.db) + ": " + text);
      }
    }
  }
};

RedisClient::RedisClient(RedisAddress address, std::optional<std::string> password, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  // hiredis reads a zero time-out as none at all.
  if (timeout.count() <= 0) throw std::invalid_argument("a Redis client's time-out must be above zero");
  impl_->address = std::move(address);
  impl_->password = std::move(password);
  impl_->timeout = timeout;
}

RedisClient::~RedisClient() = default;
RedisClient::RedisClient(RedisClient&&) noexcept = default;
RedisClient& RedisClient::operator=(RedisClient&&) noexcept = default;

RedisReply RedisClient::command(const std::vector<std::string>& args) {
  const CommandArgv argv(args);  // a malformed command is refused before any connection is made
  const SigpipeHeld held;
  if (!impl_->context) impl_->connect();
  const ReplyHandle reply = impl_->send(argv);
  return convert_reply(*reply);
}

std::vector<RedisReply> RedisClient::pipeline(const std::vector<std::vector<std::string>>& commands) {
  std::vector<CommandArgv> argvs;
  argvs.reserve(commands.size());
  for (const auto& args : commands) argvs.emplace_back(args);
  if (commands.empty()) return {};
  const SigpipeHeld held;
  if (!impl_->context) impl_->connect();
  for (const auto& argv : argvs) {
    if (redisAppendCommandArgv(impl_->context.get(), argv.count(), argv.argv(), argv.lengths.data()) != REDIS_OK) {
      impl_->fail();
    }
  }
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(impl_->context.get(), &raw) != REDIS_OK || raw == nullptr) impl_->fail();
    const ReplyHandle reply(static_cast<redisReply*>(raw));
    replies.push_back(convert_reply(*reply));
  }
  return replies;
}

bool RedisClient::connected() const { return impl_ && impl_->context; }

const RedisAddress& RedisClient::address() const { return impl_->address; }

}  // namespace skimrook
