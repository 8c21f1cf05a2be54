// Any bytes may come from a chat or completion stream, cut into chunks
// anywhere. Whatever the cuts, both grammars must give the same events, the
// same tokens and the same fold (and fail at the same line when one outgrows
// its cap); every text they hand on must be valid UTF-8; and a chat stream
// holds at most one End or Error, as its last event.
#include "chat/sse_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/msgpack.hpp"

namespace {

using marlune::chat::ChatStreamEvent;
using marlune::chat::ChatStreamParser;
using marlune::chat::CompletionStreamParser;
namespace event = marlune::chat::event;

void require(bool ok) {
  if (!ok) std::abort();
}

// A small cap, so that the fuzzer reaches the failure path with short inputs.
constexpr std::size_t kCap = 64;

struct Parsed {
  std::vector<ChatStreamEvent> events;
  std::vector<std::string> tokens;
  bool completion_failed = false;
  std::string text;
  bool done = false;
  std::optional<std::string> error;
};

template <class Feed>
void in_chunks(std::string_view body, const std::vector<std::size_t>& cuts, Feed feed) {
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    feed(body.substr(start, cut - start));
    start = cut;
  }
  feed(body.substr(start));
}

Parsed parse(std::string_view body, const std::vector<std::size_t>& cuts) {
  Parsed out;
  ChatStreamParser chat(kCap);
  CompletionStreamParser completion(kCap);
  in_chunks(body, cuts, [&](std::string_view chunk) {
    chat.feed(chunk, out.events);
    if (!out.completion_failed) out.completion_failed = !completion.feed(chunk, out.tokens);
  });
  chat.finish(out.events);
  if (!out.completion_failed) out.completion_failed = !completion.finish(out.tokens);
  out.text = completion.fold().text;
  out.done = completion.fold().done;
  out.error = completion.fold().error;
  return out;
}

bool valid(std::string_view text) { return marlune::codec::valid_utf8(text); }

bool texts_valid(const ChatStreamEvent& e) {
  if (auto* chunk = std::get_if<event::Chunk>(&e)) return valid(chunk->content);
  if (auto* end = std::get_if<event::End>(&e)) return valid(end->message_id);
  if (auto* call = std::get_if<event::ToolCall>(&e)) return valid(call->call_id) && valid(call->tool_name);
  return valid(std::get<event::Error>(e).error.message);
}

bool ends_stream(const ChatStreamEvent& e) {
  return std::holds_alternative<event::End>(e) || std::holds_alternative<event::Error>(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the cut points; the rest is the body.
  const std::uint8_t seed = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1 + seed % 5; at < body.size(); at += 1 + (seed + at) % 7) cuts.push_back(at);

  const Parsed whole = parse(body, {});
  const Parsed cut = parse(body, cuts);
  require(whole.events == cut.events);
  require(whole.tokens == cut.tokens && whole.completion_failed == cut.completion_failed);
  require(whole.text == cut.text && whole.done == cut.done && whole.error == cut.error);
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    require(texts_valid(whole.events[i]));
    require(!ends_stream(whole.events[i]) || i + 1 == whole.events.size());
  }
  for (const auto& token : whole.tokens) require(valid(token));
  require(valid(whole.text));
  return 0;
}
