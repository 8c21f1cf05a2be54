// Readers and writers of the chat session and message records, compiled once
// here: requests are only written and answers only read, always as JSON.
#include "chat/records.hpp"

#include "chat/records_codec.hpp"

namespace marlune::chat {

std::optional<MergeStrategy> merge_strategy_named(std::string_view name) {
  const auto& names = codec::Describe<MergeStrategy>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<MergeStrategy>(i);
  return std::nullopt;
}

}  // namespace marlune::chat

// Request bodies, and the configuration that also travels inside answers.
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::CreateChatSessionRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::UpdateSessionRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::MergeSessionsRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::ChatMessageRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::UpdateMessageRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::ToggleForgottenRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::CompactChatRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::CollectionConfig);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::ToolConfig);

// Answers.
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::CollectionConfig);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::ChatSession);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::ListSessionsResponse);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::ChatSessionResponse);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::ChatResponse);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::GetMessagesResponse);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::CompactChatResponse);

// The operation frame compiles a MessagePack branch for every body and answer
// (the record families take it); chat routes never do, but the branch must link.
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::chat::CreateChatSessionRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::chat::UpdateSessionRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::chat::MergeSessionsRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::chat::ChatMessageRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::chat::UpdateMessageRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::chat::ToggleForgottenRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::chat::CompactChatRequest);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::ListSessionsResponse);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::ChatSessionResponse);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::ChatResponse);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::GetMessagesResponse);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::CompactChatResponse);
