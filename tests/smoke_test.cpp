#include <gtest/gtest.h>

#include "run_state.h"

TEST(StopFlag, SetAndClear) {
  skimrook::StopFlag flag;
  EXPECT_FALSE(flag.is_set());
  flag.set();
  EXPECT_TRUE(flag.is_set());
  flag.clear();
  EXPECT_FALSE(flag.is_set());
}

#include "test_fixtures.h"

TEST(Fixtures, LocalServerAnswers) {
  skimrook::test::LocalServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  srv.start();
  httplib::Client cli("127.0.0.1", srv.port());
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi");
}

TEST(Fixtures, MicrosocksStarts) {
  skimrook::test::Microsocks socks;
  EXPECT_TRUE(skimrook::test::port_accepts(socks.port()));
}
