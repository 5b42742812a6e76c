// The Redis client against a real redis-server on loopback: its URLs, its replies, passwords and
// databases, and a server that is down, restarted or slow to answer.

#include "redis_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "redis_server.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

using test::RedisServer;
using Commands = std::vector<std::vector<std::string>>;

constexpr std::chrono::milliseconds kTimeout{5000};

RedisAddress loopback(int port, int db = 0) { return RedisAddress{"127.0.0.1", port, db}; }

// A reply as one line: nil, (integer) 5, "bytes" (with \xNN for other than printable ASCII), +status,
// -error, [items, ...].
std::string shown(const RedisReply& reply) {
  switch (reply.kind) {
    case RedisReply::Kind::kNil:
      return "nil";
    case RedisReply::Kind::kInteger:
      return "(integer) " + std::to_string(reply.integer);
    case RedisReply::Kind::kString: {
      std::string out = "\"";
      for (const char c : reply.text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          out += escape;
        } else {
          out += c;
        }
      }
      return out + "\"";
    }
    case RedisReply::Kind::kStatus:
      return "+" + reply.text;
    case RedisReply::Kind::kError:
      return "-" + reply.text;
    case RedisReply::Kind::kArray: {
      std::string out = "[";
      for (const auto& item : reply.items) out += (out.size() > 1 ? ", " : "") + shown(item);
      return out + "]";
    }
  }
  return "?";
}

// The message of the RedisUnavailable that `step` throws; fails the test when it throws none.
template <typename Step>
std::string unavailable_message(Step step) {
  try {
    step();
  } catch (const RedisUnavailable& e) {
    return e.what();
  }
  ADD_FAILURE() << "no RedisUnavailable";
  return "";
}

TEST(RedisUrl, ReadsAddressesAndRefusesTheRestWithTheReason) {
  struct Case {
    std::string url;
    std::optional<RedisAddress> address;  // none: refused
    std::string reason_words;             // in the refusal's reason
  };
  const Case cases[] = {
      {"redis://127.0.0.1", RedisAddress{"127.0.0.1", 6379, 0}, ""},
      {"redis://127.0.0.1:6390", RedisAddress{"127.0.0.1", 6390, 0}, ""},
      {"redis://queue.lan:7000/3", RedisAddress{"queue.lan", 7000, 3}, ""},
      {"redis://queue.lan/12", RedisAddress{"queue.lan", 6379, 12}, ""},
      {"REDIS://Queue.Lan", RedisAddress{"Queue.Lan", 6379, 0}, ""},
      {"redis://[::1]", RedisAddress{"::1", 6379, 0}, ""},
      {"redis://[fd00::2]:6380/1", RedisAddress{"fd00::2", 6380, 1}, ""},
      {"redis://h:65535/007", RedisAddress{"h", 65535, 7}, ""},
      {"rediss://queue.lan:6380", std::nullopt, "no TLS"},
      {"rediss://queue.lan:6380", std::nullopt, "tunnel"},
      {"http://queue.lan", std::nullopt, "redis://"},
      {"queue.lan:6379", std::nullopt, "redis://"},
      {"redis://:secret@queue.lan", std::nullopt, "password"},
      {"redis://user:secret@queue.lan", std::nullopt, "user name"},
      {"redis://", std::nullopt, "no host"},
      {"redis://:6379", std::nullopt, "no host"},
      {"redis://queue.lan:0", std::nullopt, "port"},
      {"redis://queue.lan:65536", std::nullopt, "port"},
      {"redis://queue.lan:", std::nullopt, "port"},
      {"redis://queue.lan:+80", std::nullopt, "port"},
      {"redis://queue.lan:80x", std::nullopt, "port"},
      {"redis://queue.lan/", std::nullopt, "plain decimal"},
      {"redis://queue.lan/-1", std::nullopt, "plain decimal"},
      {"redis://queue.lan/+1", std::nullopt, "plain decimal"},
      {"redis://queue.lan/0x1", std::nullopt, "after its database"},
      {"redis://queue.lan/1/2", std::nullopt, "after its database"},
      {"redis://queue.lan/1?timeout=5", std::nullopt, "after its database"},
      {"redis://queue.lan/99999999999", std::nullopt, "too large"},
      {"redis://queue lan", std::nullopt, "not a name"},
      {"redis://::1", std::nullopt, "in brackets"},
      {"redis://[::1", std::nullopt, "']'"},
      {"redis://[queue.lan]", std::nullopt, "not an IPv6 address"},
      {"redis://[::1]x", std::nullopt, "after its IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_redis_url(c.url);
    ASSERT_EQ(parsed.ok(), c.address.has_value()) << parsed.error();
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().find(c.reason_words), std::string::npos) << parsed.error();
      EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
      continue;
    }
    EXPECT_EQ(parsed.value(), *c.address);
    // Written back, the address reads the same.
    const auto again = parse_redis_url(redis_url(parsed.value()));
    ASSERT_TRUE(again.ok()) << redis_url(parsed.value()) << ": " << again.error();
    EXPECT_EQ(again.value(), *c.address);
  }
  EXPECT_EQ(redis_url(RedisAddress{"127.0.0.1", 6390, 0}), "redis://127.0.0.1:6390");
  EXPECT_EQ(redis_url(RedisAddress{"::1", 6379, 4}), "redis://[::1]:6379/4");
}

TEST(RedisClient, GivesEachKindOfReply) {
  struct Case {
    std::string name;
    Commands commands;  // sent one at a time; the last one's reply is looked at
    std::string reply;
  };
  const std::string binary("a\0b\r\n\xff", 6);
  const Case cases[] = {
      {"status", {{"SET", "k", "v"}}, "+OK"},
      {"string", {{"SET", "k", "v"}, {"GET", "k"}}, "\"v\""},
      {"binary key and value",
       {{"SET", std::string("k\0ey", 4), binary}, {"GET", std::string("k\0ey", 4)}},
       "\"a\\x00b\\x0d\\x0a\\xff\""},
      {"binary key is not its text up to the NUL", {{"SET", std::string("k\0ey", 4), "v"}, {"GET", "k"}}, "nil"},
      {"empty string", {{"SET", "k", ""}, {"GET", "k"}}, "\"\""},
      {"nil", {{"GET", "missing"}}, "nil"},
      {"integer", {{"INCR", "n"}, {"INCRBY", "n", "-5"}}, "(integer) -4"},
      {"empty array", {{"LRANGE", "missing", "0", "-1"}}, "[]"},
      {"stream entries, arrays in an array",
       {{"XADD", "s", "1-1", "f", "v"}, {"XADD", "s", "2-1", "g", "w", "h", "x"}, {"XRANGE", "s", "-", "+"}},
       "[[\"1-1\", [\"f\", \"v\"]], [\"2-1\", [\"g\", \"w\", \"h\", \"x\"]]]"},
      {"nil inside an array", {{"SET", "a", "1"}, {"MGET", "a", "missing"}}, "[\"1\", nil]"},
      {"error reply",
       {{"SET", "k", "v"}, {"LPUSH", "k", "x"}},
       "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"unknown command", {{"NOSUCHCOMMAND"}}, "-ERR unknown command 'NOSUCHCOMMAND', with args beginning with: "},
  };
  RedisServer server;
  RedisClient client(loopback(server.port()), std::nullopt, kTimeout);
  EXPECT_FALSE(client.connected());  // nothing until the first command
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shown(client.command({"FLUSHDB"})), "+OK");
    RedisReply reply;
    for (const auto& args : c.commands) reply = client.command(args);
    EXPECT_EQ(shown(reply), c.reply);
    // An error reply is a reply: the connection goes on serving.
    EXPECT_TRUE(client.connected());
  }
  EXPECT_EQ(client.address(), loopback(server.port()));
  // A command without even a name is refused before it is sent.
  EXPECT_THROW((void)client.command({}), std::invalid_argument);
  EXPECT_THROW((void)client.pipeline({{"PING"}, {}}), std::invalid_argument);
  EXPECT_EQ(shown(client.command({"PING"})), "+PONG");
}

TEST(RedisClient, PipelineGivesEveryReplyInOrder) {
  RedisServer server;
  RedisClient client(loopback(server.port()), std::nullopt, kTimeout);
  const auto replies = client.pipeline({{"MULTI"},
                                        {"SET", "k", "1"},
                                        {"INCR", "k"},
                                        {"LPUSH", "k", "x"},  // fails inside the transaction, the rest stands
                                        {"EXEC"},
                                        {"GET", "k"},
                                        {"GET", "missing"}});
  std::vector<std::string> seen;
  for (const auto& reply : replies) seen.push_back(shown(reply));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "+OK", "+QUEUED", "+QUEUED", "+QUEUED",
                      "[+OK, (integer) 2, -WRONGTYPE Operation against a key holding the wrong kind of value]", "\"2\"",
                      "nil"}));
  EXPECT_TRUE(client.pipeline({}).empty());
}

TEST(RedisClient, SendsThePasswordAndNeverShowsIt) {
  const std::string password = "Hunter2-correct-horse";
  RedisServer server(password);
  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::string reply;          // PING's reply; empty: the connection is refused
    std::string refusal_words;  // in the refusal
  };
  const Case cases[] = {
      {"right password", password, "+PONG", ""},
      {"wrong password", "Wrong-battery-staple", "", "refused the password"},
      {"no password: the server's refusal is a reply", std::nullopt, "-NOAUTH Authentication required.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisClient client(loopback(server.port()), c.password, kTimeout);
    if (!c.reply.empty()) {
      EXPECT_EQ(shown(client.command({"PING"})), c.reply);
      continue;
    }
    const std::string message = unavailable_message([&] { (void)client.command({"PING"}); });
    EXPECT_NE(message.find("Redis at 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << message;
    EXPECT_NE(message.find(c.refusal_words), std::string::npos) << message;
    EXPECT_EQ(message.find(*c.password), std::string::npos) << message;
    EXPECT_EQ(message.find(password), std::string::npos) << message;
    EXPECT_FALSE(client.connected());
  }
  // A password the server does not ask for is refused too, without showing it.
  RedisServer open_server;
  RedisClient client(loopback(open_server.port()), password, kTimeout);
  const std::string message = unavailable_message([&] { (void)client.command({"PING"}); });
  EXPECT_NE(message.find("refused the password"), std::string::npos) << message;
  EXPECT_EQ(message.find(password), std::string::npos) << message;
}

TEST(RedisClient, EachClientKeepsToItsDatabase) {
  RedisServer server;
  RedisClient first(loopback(server.port(), 0), std::nullopt, kTimeout);
  RedisClient third(loopback(server.port(), 3), std::nullopt, kTimeout);
  EXPECT_EQ(shown(first.command({"SET", "k", "in 0"})), "+OK");
  EXPECT_EQ(shown(third.command({"GET", "k"})), "nil");
  EXPECT_EQ(shown(third.command({"SET", "k", "in 3"})), "+OK");
  EXPECT_EQ(shown(first.command({"GET", "k"})), "\"in 0\"");
  EXPECT_EQ(shown(third.command({"GET", "k"})), "\"in 3\"");
  // A moved client keeps its connection and its database.
  RedisClient moved(std::move(third));
  EXPECT_TRUE(moved.connected());
  EXPECT_EQ(shown(moved.command({"GET", "k"})), "\"in 3\"");

  // The server keeps 16 databases by default.
  RedisClient beyond(loopback(server.port(), 99), std::nullopt, kTimeout);
  const std::string message = unavailable_message([&] { (void)beyond.command({"PING"}); });
  EXPECT_NE(message.find("refused database 99"), std::string::npos) << message;
  EXPECT_FALSE(beyond.connected());
}

TEST(RedisClient, ServerThatIsDownIsUnavailable) {
  const test::ClosedPort port;
  RedisClient client(loopback(port.port()), std::nullopt, kTimeout);
  const std::string where = "Redis at 127.0.0.1:" + std::to_string(port.port());
  for (int attempt = 0; attempt < 2; ++attempt) {  // each command tries to connect anew
    EXPECT_EQ(unavailable_message([&] { (void)client.command({"PING"}); }),
              where + " cannot be reached: Connection refused");
    EXPECT_EQ(unavailable_message([&] { (void)client.pipeline({{"PING"}}); }),
              where + " cannot be reached: Connection refused");
    EXPECT_FALSE(client.connected());
  }
}

TEST(RedisClient, SameClientWorksAgainOnceTheServerIsBackWithItsData) {
  struct Case {
    std::string name;
    void (RedisServer::*end)();
  };
  const Case cases[] = {{"stopped", &RedisServer::stop}, {"killed", &RedisServer::kill}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server;
    RedisClient client(loopback(server.port()), std::nullopt, kTimeout);
    ASSERT_EQ(shown(client.command({"SET", "kept", "before the end"})), "+OK");
    ASSERT_EQ(shown(client.command({"XADD", "s", "1-1", "f", "v"})), "\"1-1\"");
    (server.*c.end)();

    // The connection the client holds leads nowhere now; then there is no server to connect to.
    const std::string lost = unavailable_message([&] { (void)client.command({"GET", "kept"}); });
    EXPECT_NE(lost.find("closed the connection"), std::string::npos) << lost;
    EXPECT_FALSE(client.connected());
    const std::string down = unavailable_message([&] { (void)client.command({"GET", "kept"}); });
    EXPECT_NE(down.find("cannot be reached"), std::string::npos) << down;

    server.start();
    EXPECT_EQ(shown(client.command({"GET", "kept"})), "\"before the end\"");
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(shown(client.command({"XRANGE", "s", "-", "+"})), "[[\"1-1\", [\"f\", \"v\"]]]");
  }
}

TEST(RedisClient, ServerGoneDuringALongWriteIsUnavailableNotASignal) {
  // A pipeline far larger than a socket's buffers, sent on a connection whose server has gone:
  // once the server's side has answered the first bytes with a reset, the next write fails with
  // EPIPE, which must not end this process with SIGPIPE.
  RedisServer server;
  RedisClient client(loopback(server.port()), std::nullopt, kTimeout);
  ASSERT_EQ(shown(client.command({"PING"})), "+PONG");
  server.kill();
  const std::string chunk(1 << 20, 'x');
  Commands commands(32, {"SET", "k", chunk});
  const std::string message = unavailable_message([&] { (void)client.pipeline(commands); });
  EXPECT_NE(message.find("Redis at 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << message;
  EXPECT_FALSE(client.connected());
}

TEST(RedisClient, BlockingReadShorterThanTheTimeoutEndsWithNil) {
  RedisServer server;
  RedisClient client(loopback(server.port()), std::nullopt, kTimeout);
  ASSERT_EQ(shown(client.command({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"})), "+OK");
  EXPECT_EQ(shown(client.command({"XREADGROUP", "GROUP", "g", "c", "BLOCK", "200", "STREAMS", "s", ">"})), "nil");
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(shown(client.command({"PING"})), "+PONG");
}

TEST(RedisClient, ReplyLaterThanTheTimeoutDropsTheConnection) {
  RedisServer server;
  const std::chrono::milliseconds timeout{300};
  RedisClient client(loopback(server.port()), std::nullopt, timeout);
  // BLPOP with no time-out of its own waits for ever on an empty list.
  const std::string message = unavailable_message([&] { (void)client.command({"BLPOP", "empty", "0"}); });
  EXPECT_EQ(message, "Redis at 127.0.0.1:" + std::to_string(server.port()) + " did not answer within 300 ms");
  EXPECT_FALSE(client.connected());
  // The late reply cannot be taken for the next command's: that one has a connection of its own.
  EXPECT_EQ(shown(client.command({"RPUSH", "empty", "x"})), "(integer) 1");
  EXPECT_EQ(shown(client.command({"LPOP", "empty"})), "\"x\"");
}

TEST(RedisClient, RefusesATimeoutOfZero) {
  EXPECT_THROW(RedisClient(loopback(6379), std::nullopt, std::chrono::milliseconds(0)), std::invalid_argument);
}

}  // namespace
}  // namespace skimrook
