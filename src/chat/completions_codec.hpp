// Wire descriptions of the completion and embedding records, for the .cpp
// files that read or write them nested inside another described message.
#pragma once

#include "chat/completions.hpp"
#include "codec/describe.hpp"

namespace marlune::codec {

// Fields are written in tuple order: the two texts are required and always written, even when
// empty, and the three options only when set.
template <>
struct Describe<chat::RawCompletionRequest> {
  using T = chat::RawCompletionRequest;
  static constexpr std::string_view name = "RawCompletionRequest";
  static constexpr auto R = Presence::Required;
  static constexpr auto O = Presence::Optional;
  // For example, system_prompt "s", message "m" and only model "x" set write
  // {"system_prompt":"s","message":"m","model":"x"}, with no provider or max_tokens key.
  static constexpr auto fields = std::make_tuple(
      field("system_prompt", &T::system_prompt, R, WriteRule::Always),
      field("message", &T::message, R, WriteRule::Always), field("provider", &T::provider, O, WriteRule::WhenSet),
      field("model", &T::model, O, WriteRule::WhenSet), field("max_tokens", &T::max_tokens, O, WriteRule::WhenSet));
};

template <>
struct Describe<chat::RawCompletionResponse> {
  using T = chat::RawCompletionResponse;
  static constexpr std::string_view name = "RawCompletionResponse";
  // The single member is required and always written, so both the answer read and the value Python
  // gets carry "content".
  static constexpr auto fields =
      std::make_tuple(field("content", &T::content, Presence::Required, WriteRule::Always));
};

// Every member is optional and written only when set: nothing set writes {}, and text and texts
// both set write both keys.
template <>
struct Describe<chat::EmbedRequest> {
  using T = chat::EmbedRequest;
  static constexpr std::string_view name = "EmbedRequest";
  static constexpr auto O = Presence::Optional;
  static constexpr auto W = WriteRule::WhenSet;
  // All three members use the O and W aliases, so they share the same optional, when-set rule.
  static constexpr auto fields =
      std::make_tuple(field("text", &T::text, O, W), field("texts", &T::texts, O, W), field("model", &T::model, O, W));
};

template <>
struct Describe<chat::EmbedResponse> {
  using T = chat::EmbedResponse;
  static constexpr std::string_view name = "EmbedResponse";
  static constexpr auto R = Presence::Required;
  static constexpr auto A = WriteRule::Always;
  // Every member is required in an answer and always written, in the order embeddings, model,
  // dimensions.
  static constexpr auto fields = std::make_tuple(field("embeddings", &T::embeddings, R, A),
                                                 field("model", &T::model, R, A),
                                                 field("dimensions", &T::dimensions, R, A));
};

}  // namespace marlune::codec
