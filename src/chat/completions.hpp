// Language-model calls outside any chat session: the raw completion (one
// system prompt, one message, one answer), shared by its plain and streamed
// forms, and embeddings. All of them travel as JSON only, whatever body
// format the client was built with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlune::chat {

// Written with its keys in this order; an absent option is left out, so the
// server picks its own provider, model and length. Nothing is checked here:
// empty texts and a zero or negative max_tokens go out as given.
struct RawCompletionRequest {
  std::string system_prompt;
  std::string message;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int32_t> max_tokens;
  bool operator==(const RawCompletionRequest&) const = default;
};

// The answer of every form, and what Python receives as {"content": ...}.
struct RawCompletionResponse {
  std::string content;
  bool operator==(const RawCompletionResponse&) const = default;
};

// One text or several; absent members are left out ({} when none is set).
struct EmbedRequest {
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> texts;
  std::optional<std::string> model;
  bool operator==(const EmbedRequest&) const = default;
};

// The server's word is taken as is: "dimensions" is not compared with the
// vectors, nor the number of vectors with the number of texts.
struct EmbedResponse {
  std::vector<std::vector<double>> embeddings;
  std::string model;
  std::uint64_t dimensions = 0;
  bool operator==(const EmbedResponse&) const = default;
};

}  // namespace marlune::chat
