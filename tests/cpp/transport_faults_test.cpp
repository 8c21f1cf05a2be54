// The transport against servers that misbehave: a write whose connection
// failed is never sent twice.
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace marlune {
namespace {

using error::ErrorKind;

// ---- writes are sent once ----

class TransportWrites : public testing::DevServerTest {};

TEST_F(TransportWrites, AWriteWhoseReusedConnectionDropsFailsWithoutBeingSentAgain) {
  client::ClientBuilder builder;
  builder.base_url = server().base_url();
  builder.api_key = "key";
  builder.format = client::BodyFormat::Json;
  auto c = std::move(builder).build().value();
  types::Record first;
  first.insert_or_assign("id", types::FieldType::string("a"));
  ASSERT_TRUE(net::testing::run_ok(c.insert("people", first, std::nullopt)).has_value());

  // The server reads the next insert on the kept-alive connection, then drops
  // it without a byte of answer: the client cannot know whether it was applied.
  server().script(R"({"method":"POST","path":"/api/insert/","prefix":true,"answer":{"drop":"close"}})");
  types::Record second;
  second.insert_or_assign("id", types::FieldType::string("b"));
  auto result = net::testing::run_ok(c.insert("people", second, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Http);
  EXPECT_TRUE(result.error().to_string().starts_with("HTTP request failed: connection to 127.0.0.1:"))
      << result.error().to_string();
  const auto inserts = server().log("/api/insert/");
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(testing::member(inserts[0], "connection").as_u64(), testing::member(inserts[1], "connection").as_u64());
}

}  // namespace
}  // namespace marlune
