/*
 * Turns each chat stream event into a Python dict: chat_event_to_dict dispatches on the event's
 * variant to one to_dict per kind, and each builds its dict through OrderedDict with "type" first
 * and the event's fields after it in a fixed order. Absent optional fields are skipped, and the
 * first failed put makes the whole result a raised Python error.
 */
#include "convert/chat_events.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "convert/dict_builder.hpp"

namespace marlune::python {

using py::Ref;

namespace {

py::Result<Ref> to_dict(const chat::event::Chunk& chunk) {
  return OrderedDict().text("type", "chunk").text("content", chunk.content).take();
}

py::Result<Ref> to_dict(const chat::event::End& end) {
  return OrderedDict()
      .text("type", "end")
      .text("message_id", end.message_id)
      .number("execution_time_ms", end.execution_time_ms)
      .json_if("token_usage", end.token_usage)
      .json_if("tool_call_history", end.tool_call_history)
      .number_if("context_window", end.context_window)
      .take();
}

py::Result<Ref> to_dict(const chat::event::ToolCall& call) {
  return OrderedDict()
      .text("type", "tool_call")
      .text("call_id", call.call_id)
      .text("tool_name", call.tool_name)
      .json("arguments", call.arguments)
      .take();
}

py::Result<Ref> to_dict(const chat::event::Error& failure) {
  const chat::ChatStreamError& error = failure.error;
  return OrderedDict()
      .text("type", "error")
      .text("error", error.message)
      .text_if("error_kind", error.error_kind)
      .text_if("provider", error.provider)
      .number_if("provider_status", error.provider_status)
      .number_if("retry_after_secs", error.retry_after_secs)
      .take();
}

}  // namespace

py::Result<Ref> chat_event_to_dict(const chat::ChatStreamEvent& event) {
  // std::visit picks the to_dict overload for the event's alternative at compile time, so an event
  // kind with no overload here does not compile.
  return std::visit([](const auto& e) { return to_dict(e); }, event);
}

}  // namespace marlune::python
