// Reading a wire type from JSON text in tests: the value, or the reader's
// message, with the text named when the outcome is not the expected one.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codec/io.hpp"

namespace marlune::testing {

template <class T>
T read(std::string_view text) {
  auto v = codec::from_json<T>(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().to_string();
  return v.value_or(T{});
}

template <class T>
std::string read_error(std::string_view text) {
  auto v = codec::from_json<T>(text);
  EXPECT_FALSE(v.has_value()) << text;
  return v ? std::string() : v.error().message;
}

}  // namespace marlune::testing
