// Stages and conditions inside the codec: read from a cursor (JSON text) and
// written into any sink. Include only in the .cpp files that instantiate
// codec entry points of the function model.
#pragma once

#include <optional>

#include "codec/describe.hpp"
#include "functions/content.hpp"
#include "functions/reader.hpp"
#include "functions/stage.hpp"

namespace marlune::functions {

template <codec::Sink S>
void write_stage(S& s, const Function& stage);
template <codec::Sink S>
void write_condition(S& s, const FunctionCondition& condition);

extern template void write_stage(codec::JsonTextWriter&, const Function&);
extern template void write_stage(json::JsonValueBuilder&, const Function&);
extern template void write_condition(codec::JsonTextWriter&, const FunctionCondition&);
extern template void write_condition(json::JsonValueBuilder&, const FunctionCondition&);

// A bare reader message placed where the text reader stands: just after the
// value that it was about.
template <codec::Cursor C>
codec::Error placed(const C& c, codec::Error error) {
  if (error.has_position) return error;
  return c.error(std::move(error.message));
}

// One stage straight from the cursor, whose first token is `t`: the tag is
// read where it stands (a kind's name only), everything else is kept aside
// whole, in order, and handed to the reader of the tagged kind.
template <codec::Cursor C>
codec::Result<Function> read_stage_from(C& c, const codec::Token& t) {
  using codec::fail;
  using codec::Kind;
  auto read_tag = [&](const codec::Token& tag) -> codec::Result<StageKind> {
    auto kind = read_text_tag(tag);
    if (!kind) return fail(placed(c, std::move(kind.error())));
    return kind;
  };
  std::optional<StageKind> kind;
  Content rest;
  if (t.kind == Kind::Map) {
    Content::Object entries;
    for (;;) {
      auto more = c.more();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto key = c.next();
      if (!key) return fail(std::move(key.error()));
      if (key->kind != Kind::String) return fail(c.error(codec::invalid_type(*key, "a string")));
      const bool is_tag = key->text == "type";
      if (is_tag && kind) return fail(c.error(codec::duplicate_field("type")));
      std::string name = is_tag ? std::string() : std::string(key->text);  // valid only until the next call
      auto value = c.next();
      if (!value) return fail(std::move(value.error()));
      if (is_tag) {
        auto k = read_tag(*value);
        if (!k) return fail(std::move(k.error()));
        kind = *k;
        continue;
      }
      auto content = read_content(c, *value);
      if (!content) return fail(std::move(content.error()));
      entries.emplace_back(std::move(name), std::move(*content));
    }
    if (!kind) return fail(c.error(codec::missing_field("type")));
    rest = Content(std::move(entries));
  } else if (t.kind == Kind::Array) {
    Content::Array items;
    for (;;) {
      auto more = c.more();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto item = c.next();
      if (!item) return fail(std::move(item.error()));
      if (!kind) {
        auto k = read_tag(*item);
        if (!k) return fail(std::move(k.error()));
        kind = *k;
        continue;
      }
      auto content = read_content(c, *item);
      if (!content) return fail(std::move(content.error()));
      items.push_back(std::move(*content));
    }
    if (!kind) return fail(c.error(codec::missing_field("type")));
    rest = Content(std::move(items));
  } else {
    return fail(c.error(codec::invalid_type(t, "internally tagged enum Function")));
  }
  auto stage = read_stage_rest(*kind, std::move(rest));
  if (!stage) return fail(placed(c, std::move(stage.error())));
  return stage;
}

}  // namespace marlune::functions

namespace marlune::codec {

template <>
struct Codec<functions::Function> {
  template <Cursor C>
  static Result<functions::Function> read(C& c, const Token& t) {
    return functions::read_stage_from(c, t);
  }
  template <Sink S>
  static void write(S& s, const functions::Function& stage) {
    functions::write_stage(s, stage);
  }
};

// A condition is read whole first: its "type" may follow its "value".
template <>
struct Codec<functions::FunctionCondition> {
  template <Cursor C>
  static Result<functions::FunctionCondition> read(C& c, const Token& t) {
    auto content = functions::read_content(c, t);
    if (!content) return fail(std::move(content.error()));
    auto condition = functions::read_condition(std::move(*content));
    if (!condition) return fail(functions::placed(c, std::move(condition.error())));
    return condition;
  }
  template <Sink S>
  static void write(S& s, const functions::FunctionCondition& condition) {
    functions::write_condition(s, condition);
  }
};

}  // namespace marlune::codec
