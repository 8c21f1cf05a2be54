// Throughput of the JSON text reader on an answer of many records: tokenising
// with JsonTextCursor, and parsing into a json::Value (plus writing it back,
// for scale), and reading it as the records of a find answer. Prints MB/s, best of several repetitions.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/io.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"
#include "model/field_type.hpp"

namespace {

using marlune::codec::JsonTextCursor;
using marlune::codec::Kind;
using marlune::codec::Token;

// A JSON array of records of about ten fields each (strings, integers,
// floats, booleans, a nested object, an array), about `target_bytes` long.
std::string make_document(std::size_t target_bytes) {
  static const char* const kCities[] = {"Lisbon", "Montr\xC3\xA9" "al", "Oslo", "Kyoto", "Z\xC3\xBCrich"};
  std::string text = "[";
  std::uint64_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run builds the same document; the
  // shift keeps the top 31 bits of the 64-bit state.
  auto next_random = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  // The test is made before each record, so the last record usually pushes the text a little past
  // `target_bytes`.
  for (std::size_t i = 0; text.size() < target_bytes; ++i) {
    if (i != 0) text += ',';
    const auto r = next_random();
    text += "{\"id\":\"rec-" + std::to_string(100000 + i) + "\"";
    text += ",\"name\":\"Customer number " + std::to_string(i) + "\"";
    text += ",\"age\":" + std::to_string(18 + r % 70);
    text += ",\"balance\":" + std::to_string(static_cast<std::int64_t>(r % 2000000) - 1000000);
    // The fraction is not zero-padded; r = 12345 gives 2345.381.
    text += ",\"score\":" + std::to_string(r % 10000) + "." + std::to_string(r % 997);
    // An exponent form, e.g. r = 12345 gives 345e-9.
    text += ",\"ratio\":" + std::to_string(r % 1000) + "e-" + std::to_string(r % 12);
    text += std::string(",\"active\":") + (r % 2 ? "true" : "false");
    text += ",\"created_at\":\"2024-0" + std::to_string(1 + r % 9) + "-1" + std::to_string(r % 10) + "T12:34:56Z\"";
    text += ",\"address\":{\"street\":\"" + std::to_string(r % 500) + " Main Street\",\"city\":\"" +
            kCities[r % 5] + "\",\"zip\":" + std::to_string(10000 + r % 89999) + ",\"note\":" +
            (r % 7 == 0 ? "\"ring twice\\nthen wait\"" : "null") + "}";
    text += ",\"tags\":[\"alpha\",\"beta\",\"tag" + std::to_string(r % 50) + "\"," + std::to_string(r % 100) + "]}";
  }
  text += "]";
  return text;
}

// Reads every token; the sum keeps the work from being optimised away.
std::uint64_t tokenise(const std::string& text) {
  JsonTextCursor cursor(text);
  std::uint64_t sum = 0;
  // A stack of the open containers, true for a map; a map needs its key token taken before each
  // value.
  std::vector<bool> is_map;
  auto take = [&] {
    auto t = cursor.next();
    if (!t) {
      std::fprintf(stderr, "error: %s\n", t.error().to_string().c_str());
      std::exit(1);
    }
    // Folding each token into the sum makes every token's fields count as used.
    sum += static_cast<std::uint64_t>(t->kind) + t->u + t->text.size();
    if (t->kind == Kind::Array || t->kind == Kind::Map) is_map.push_back(t->kind == Kind::Map);
  };
  take();
  // more() returning false closes the innermost container; otherwise a map yields a key then a
  // value, and an array yields a value. Nested containers push onto the stack inside take().
  while (!is_map.empty()) {
    auto more = cursor.more();
    if (!*more) {
      is_map.pop_back();
      continue;
    }
    if (is_map.back()) take();
    take();
  }
  // finish() must succeed after the outermost container, or the run stops with status 1.
  if (!cursor.finish()) std::exit(1);
  return sum;
}

template <class Work>
double best_mb_per_s(const std::string& text, int repetitions, Work&& work) {
  double best = 0;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Rate is megabytes (10^6 bytes) per second, and the fastest repetition wins; 1,048,600 bytes
    // in 0.01 s gives about 104.9 MB/s.
    best = std::max(best, static_cast<double>(text.size()) / 1e6 / elapsed.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // A command-line count below 1, or one atoi cannot read, becomes 1; with no argument, 30.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string text = make_document(1 << 20);
  std::size_t records = 0;
  {
    auto value = marlune::json::parse(text);
    if (!value) {
      std::fprintf(stderr, "error: %s\n", value.error().to_string().c_str());
      return 1;
    }
    records = value->as_array().size();
  }
  std::printf("document: %zu bytes, %zu records; best of %d\n", text.size(), records, repetitions);

  // Each timed lambda adds its result into this volatile, so the work cannot be dropped.
  volatile std::uint64_t sink = 0;
  const double tokens = best_mb_per_s(text, repetitions, [&] { sink = sink + tokenise(text); });
  std::printf("JsonTextCursor tokens : %8.1f MB/s\n", tokens);

  const double parse = best_mb_per_s(text, repetitions, [&] {
    auto value = marlune::json::parse(text);
    sink = sink + value->as_array().size();
  });
  std::printf("json::parse           : %8.1f MB/s\n", parse);

  const double records_read = best_mb_per_s(text, repetitions, [&] {
    auto list = marlune::codec::from_json<std::vector<marlune::types::Record>>(text);
    sink = sink + list->size();
  });
  std::printf("records (find answer) : %8.1f MB/s\n", records_read);

  // The value is parsed outside the timing, so only writing is measured, yet the rate divides by
  // the input's size.
  const auto value = *marlune::json::parse(text);
  const double write = best_mb_per_s(text, repetitions, [&] { sink = sink + marlune::json::to_string(value).size(); });
  std::printf("json::to_string       : %8.1f MB/s (of input size)\n", write);
  return 0;
}
