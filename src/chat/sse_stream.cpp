/*
 * Turns the bytes of a streamed answer into chat events or one folded completion. Each feed or
 * finish clears scratch_, lets the sse::LineDecoder fill it with the whole lines that call
 * completes, then reads them in order; the helpers at the top read a member of the wrong kind as
 * absent. ChatStreamParser keeps the last event name until a blank line and stops at its first End
 * or Error. CompletionStreamParser never stops on its own and returns the decoder's result.
 */
#include "chat/sse_stream.hpp"

#include <limits>
#include <utility>

namespace marlune::chat {

namespace {

constexpr std::string_view kEventField = "event:";
constexpr std::string_view kDataField = "data:";

// The payload of a "data:" line: one JSON value, or nothing when the line is
// no data line, is blank or does not parse.
std::optional<json::Value> data_payload(std::string_view line) {
  // Only a line starting exactly with data: counts; the rest is trimmed, so data: followed by
  // spaces gives nothing instead of a parse error.
  if (!line.starts_with(kDataField)) return std::nullopt;
  const std::string_view payload = sse::trim(line.substr(kDataField.size()));
  if (payload.empty()) return std::nullopt;
  auto value = json::parse(payload);
  if (!value) return std::nullopt;
  return std::move(*value);
}

const json::Value* member(const json::Value& value, std::string_view key) {
  // Any non-object value has no members, so every helper below reads arrays, strings and numbers
  // as carrying nothing.
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* v = member(value, key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<json::Value> copy_member(const json::Value& value, std::string_view key) {
  const json::Value* v = member(value, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// Counts are taken only when written as non-negative whole numbers that fit
// their width: a context window of 2^32 + 1 is no window of 1.
std::optional<std::uint64_t> count_member(const json::Value& value, std::string_view key, std::uint64_t max) {
  const json::Value* v = member(value, key);
  // is_u64 already turns away negatives and fractions, so 2.5 or -1 leave the count unset just
  // like a missing key.
  if (v == nullptr || !v->is_u64() || v->as_u64() > max) return std::nullopt;
  return v->as_u64();
}

event::End end_of(const json::Value& value) {
  event::End end;
  if (const std::string* id = text_member(value, "message_id")) end.message_id = *id;
  // A missing or unreadable time reads as 0, while a context window of 2^32 or more stays unset
  // rather than wrapping.
  end.execution_time_ms =
      count_member(value, "execution_time_ms", std::numeric_limits<std::uint64_t>::max()).value_or(0);
  if (auto window = count_member(value, "context_window", std::numeric_limits<std::uint32_t>::max()))
    end.context_window = static_cast<std::uint32_t>(*window);
  // Present keys are copied whatever their kind, null included; only a missing key leaves these
  // unset.
  end.token_usage = copy_member(value, "token_usage");
  end.tool_call_history = copy_member(value, "tool_call_history");
  return end;
}

// A tool call names a non-empty tool and call id; anything less is dropped,
// as the client could not answer it.
std::optional<event::ToolCall> tool_call_of(const json::Value& value) {
  const std::string* tool = text_member(value, "tool");
  const std::string* call_id = text_member(value, "call_id");
  if (tool == nullptr || call_id == nullptr || tool->empty() || call_id->empty()) return std::nullopt;
  return event::ToolCall{*call_id, *tool, copy_member(value, "args").value_or(json::Value())};
}

}  // namespace

// ---------------------------------------------------------------------------
// The chat stream

ChatStreamParser::ChatStreamParser(std::size_t max_line) : lines_(max_line, sse::LineEnds::LineFeed) {}

void ChatStreamParser::feed(std::string_view chunk, std::vector<ChatStreamEvent>& events) {
  if (done_) return;
  scratch_.clear();
  take(lines_.feed(chunk, scratch_), events);
}

void ChatStreamParser::finish(std::vector<ChatStreamEvent>& events) {
  if (done_) return;
  scratch_.clear();
  take(lines_.finish(scratch_), events);
  // Set after take, so a last line without its line feed is still read; a second finish then does
  // nothing.
  done_ = true;
}

void ChatStreamParser::take(const sse::StreamResult<void>& decoded, std::vector<ChatStreamEvent>& events) {
  // The lines completed before a failure are whole: they go first.
  for (const std::string& text : scratch_) {
    // Checked per line: if a chunk holds an End line and more lines after it, those later lines
    // are dropped.
    if (done_) return;
    line(text, events);
  }
  // A decoder failure becomes an Error only if earlier lines did not already end the stream, so
  // there is one closing event.
  if (!decoded && !done_) end_with(error_event(decoded.error().reason), events);
}

void ChatStreamParser::line(std::string_view text, std::vector<ChatStreamEvent>& events) {
  // A line that is no event name, not blank and no parseable data line, such as an id: line,
  // changes nothing.
  if (text.starts_with(kEventField)) {
    // emplace replaces the previous name; trimming makes event:error and event: error the same.
    current_event_.emplace(sse::trim(text.substr(kEventField.size())));
  } else if (sse::trim(text).empty()) {
    current_event_.reset();
  } else if (auto value = data_payload(text)) {
    data(*value, events);
  }
}

void ChatStreamParser::data(const json::Value& value, std::vector<ChatStreamEvent>& events) {
  // Under the event name error the data is always an error, whatever keys it holds.
  if (current_event_ == "error") return end_with(event::Error{ChatStreamError::from_error_event(value)}, events);
  // The checks are not exclusive: one object with both token and content yields a Chunk and then
  // an End.
  if (const std::string* token = text_member(value, "token")) events.push_back(event::Chunk{*token});
  if (member(value, "content") != nullptr) return end_with(end_of(value), events);
  if (const std::string* kind = text_member(value, "event"); kind != nullptr && *kind == "tool_call") {
    if (auto call = tool_call_of(value)) events.push_back(std::move(*call));
    // Returns even when the call was dropped, so a tool_call object never falls through to the
    // error check.
    return;
  }
  if (auto error = ChatStreamError::from_event(value)) end_with(event::Error{std::move(*error)}, events);
}

void ChatStreamParser::end_with(ChatStreamEvent event, std::vector<ChatStreamEvent>& events) {
  events.push_back(std::move(event));
  done_ = true;
}

// ---------------------------------------------------------------------------
// The completion stream

CompletionStreamParser::CompletionStreamParser(std::size_t max_line) : lines_(max_line, sse::LineEnds::LineFeed) {}

sse::StreamResult<void> CompletionStreamParser::feed(std::string_view chunk, std::vector<std::string>& tokens) {
  scratch_.clear();
  auto decoded = lines_.feed(chunk, scratch_);
  take(tokens);
  return decoded;
}

sse::StreamResult<void> CompletionStreamParser::finish(std::vector<std::string>& tokens) {
  scratch_.clear();
  auto decoded = lines_.finish(scratch_);
  take(tokens);
  return decoded;
}

void CompletionStreamParser::take(std::vector<std::string>& tokens) {
  for (const std::string& text : scratch_) line(text, tokens);
}

// Token, then content, then error, when one object carries several.
void CompletionStreamParser::line(std::string_view text, std::vector<std::string>& tokens) {
  auto value = data_payload(text);
  if (!value) return;
  if (const std::string* token = text_member(*value, "token")) {
    // Tokens append to the text and a content replaces it: tokens a and b, then content ab, then
    // token c leave abc.
    fold_.text += *token;
    tokens.push_back(*token);
  }
  if (const std::string* content = text_member(*value, "content")) {
    fold_.text = *content;
    fold_.done = true;
  }
  if (const std::string* error = text_member(*value, "error")) fold_.error = *error;
}

}  // namespace marlune::chat
