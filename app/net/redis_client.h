#pragma once
// A thin client of a Redis server over hiredis: one connection, one command at a time, replies as
// plain values. Runs shared by many machines keep their queue in Redis (see run/run_queue.h).
// Not thread-safe: each thread keeps a client of its own.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace skimrook {

// Where a Redis server is: redis://HOST:PORT[/DB].
struct RedisAddress {
  std::string host;
  int port = 6379;
  int db = 0;

  bool operator==(const RedisAddress&) const = default;
};

// Reads redis://HOST[:PORT][/DB] (the port 6379 and the database 0 when left out; a host may be a
// name, an IPv4 address or an IPv6 address in brackets). Refused, with the reason: another scheme;
// rediss:// (this client has no TLS; reach a remote server through a tunnel instead); a user name or
// password in the URL (the password comes only from the configuration file); a port outside
// 1..65535; a database that is not a plain decimal; anything after the database.
[[nodiscard]] Result<RedisAddress> parse_redis_url(std::string_view url);

// The URL parse_redis_url reads back as `address`.
[[nodiscard]] std::string redis_url(const RedisAddress& address);

// One reply of the server.
struct RedisReply {
  enum class Kind { kNil, kInteger, kString, kStatus, kError, kArray };
  Kind kind = Kind::kNil;
  long long integer = 0;
  std::string text;               // a string's bytes, a status's or an error's text
  std::vector<RedisReply> items;  // an array's elements

  [[nodiscard]] bool is_nil() const { return kind == Kind::kNil; }
  [[nodiscard]] bool is_error() const { return kind == Kind::kError; }
  [[nodiscard]] bool is_array() const { return kind == Kind::kArray; }
};

// The connection to the server is lost, or cannot be made (the server is down, refuses the
// password, or does not answer in time). The caller may try again: the client connects anew at its
// next command.
class RedisUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answers but refuses this client: its password, or its database. Trying again does not
// help until the configuration changes.
class RedisRefused : public RedisUnavailable {
 public:
  using RedisUnavailable::RedisUnavailable;
};

class RedisClient {
 public:
  // Nothing is connected until the first command. `timeout` bounds the connect and each reply
  // (a blocking command's own wait must be shorter). `password`, when given, is sent with AUTH on
  // each new connection; then SELECT chooses the address's database. A refusal of either is
  // RedisRefused.
  RedisClient(RedisAddress address, std::optional<std::string> password, std::chrono::milliseconds timeout);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;
  RedisClient(RedisClient&&) noexcept;
  RedisClient& operator=(RedisClient&&) noexcept;

  // Sends one command (its arguments binary-safe) and returns its reply; an error reply is a reply,
  // not an exception. Throws RedisUnavailable when the server cannot be reached or the connection
  // breaks; the connection is then dropped, and the next command connects again.
  RedisReply command(const std::vector<std::string>& args);

  // Sends the commands together and returns their replies in order (MULTI and EXEC are commands
  // like any other). Throws RedisUnavailable as command does.
  std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);

  // Whether a connection is open now (it may still turn out broken at the next command).
  [[nodiscard]] bool connected() const;

  [[nodiscard]] const RedisAddress& address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skimrook
