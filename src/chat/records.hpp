// The records of chat sessions and messages: the bodies the client sends to
// create, branch, update and merge sessions, post, edit and forget messages
// and compact a history, and the answers it reads back.
//
// Every one of them travels as JSON only, whatever body format the client was
// built with. Request records are only written (keys in declaration order, an
// unset optional left out, never sent as null); answer records are only read,
// from an object by key or from an array by position.
//
// Readers and writers: codec::from_json / codec::to_json, instantiated in
// records.cpp for the records the operations exchange; code that nests them
// in another described record includes chat/records_codec.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json_value.hpp"
#include "model/field_type.hpp"

namespace marlune::chat {

// ---------------------------------------------------------------------------
// Session configuration

// Text-search settings of a collection or of one of its fields.
struct TextSearchOptions {
  std::optional<std::string> language;
  std::optional<bool> case_sensitive;
  std::optional<bool> fuzzy_match;
  std::optional<double> min_score;  // a non-finite score is sent as null
  std::optional<bool> enable_stemming;
  std::optional<bool> boost_exact_matches;
  std::optional<std::uint32_t> max_edit_distance;
  bool operator==(const TextSearchOptions&) const = default;
};

struct FieldSearchOptions {
  std::string field_name;
  std::optional<TextSearchOptions> search_options;
  bool operator==(const FieldSearchOptions&) const = default;
};

// One collection a session draws its context from.
struct CollectionConfig {
  std::string collection_name;
  std::vector<FieldSearchOptions> fields;
  std::optional<TextSearchOptions> search_options;
  bool operator==(const CollectionConfig&) const = default;
};

// Whether and which tool the model must call; `name` belongs to Kind::Tool.
struct ToolChoice {
  enum class Kind : std::uint8_t { Auto, None, Required, Tool };
  Kind kind = Kind::Auto;
  std::string name;

  static ToolChoice tool(std::string name) { return {Kind::Tool, std::move(name)}; }
  bool operator==(const ToolChoice&) const = default;
};

// How the model may use tools; only sent.
struct ToolConfig {
  bool enabled = false;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::vector<std::string>> allowed_collections;
  std::optional<std::uint32_t> max_iterations;
  std::optional<bool> allow_write_operations;
  std::optional<ToolChoice> tool_choice;
  bool operator==(const ToolConfig&) const = default;
};

// ---------------------------------------------------------------------------
// Sessions

// The body of create and of branch.
struct CreateChatSessionRequest {
  std::vector<CollectionConfig> collections;  // sent even when empty
  std::string llm_provider;
  std::optional<std::string> llm_model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> agent_id;
  std::optional<bool> bypass_ripple;
  std::optional<std::string> parent_id;
  std::optional<std::uint64_t> branch_point_idx;
  std::optional<std::uint64_t> max_context_messages;
  std::optional<std::int32_t> max_tokens;
  // Written in the shortest digits of the 32-bit value: 0.7 goes out as 0.7.
  std::optional<float> temperature;
  std::optional<ToolConfig> tool_config;
  bool operator==(const CreateChatSessionRequest&) const = default;
};

// The body of update; nothing set is sent as {}.
struct UpdateSessionRequest {
  std::optional<std::string> system_prompt;
  std::optional<std::string> llm_model;
  std::optional<std::vector<CollectionConfig>> collections;
  std::optional<std::uint64_t> max_context_messages;
  std::optional<bool> bypass_ripple;
  std::optional<std::string> title;
  std::optional<json::Value> memory;  // any JSON value, null included, sent as it is
  bool operator==(const UpdateSessionRequest&) const = default;
};

enum class MergeStrategy : std::uint8_t { Chronological, Summarized, LatestOnly, Interleaved };

// The strategy of exactly this name as the server spells it ("LatestOnly");
// none for any other text, case included.
std::optional<MergeStrategy> merge_strategy_named(std::string_view name);

struct MergeSessionsRequest {
  std::vector<std::string> source_chat_ids;
  std::string target_chat_id;
  MergeStrategy merge_strategy = MergeStrategy::Chronological;
  std::optional<bool> bypass_ripple;
  bool operator==(const MergeSessionsRequest&) const = default;
};

// One session of a list. The times are kept as the server wrote them.
struct ChatSession {
  std::string chat_id;
  std::string created_at;
  std::string updated_at;
  std::string llm_provider;
  std::string llm_model;
  std::vector<CollectionConfig> collections;
  std::optional<std::string> system_prompt;
  std::optional<std::string> agent_id;  // may be left out of the array form too
  std::optional<std::string> title;
  std::uint64_t message_count = 0;
  bool operator==(const ChatSession&) const = default;
};

struct ListSessionsResponse {
  std::vector<ChatSession> sessions;
  std::uint64_t total = 0;
  std::uint64_t returned = 0;
  bool operator==(const ListSessionsResponse&) const = default;
};

// The answer of get, update and merge; both members may be missing.
struct ChatSessionResponse {
  types::Record session;  // any object; empty when the server sent none
  std::uint64_t message_count = 0;
  bool operator==(const ChatSessionResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Messages

// One tool the caller offers the model for this message.
struct ClientToolDef {
  std::string name;
  std::string description;
  json::Value parameters;  // sent as given, null included
  bool operator==(const ClientToolDef&) const = default;
};

struct Attachment {
  std::string mime_type;
  std::string data;
  bool operator==(const Attachment&) const = default;
};

// The body of a chat message, streamed or not. A list that is set is sent
// even when empty.
struct ChatMessageRequest {
  std::string message;
  std::optional<bool> bypass_ripple;
  std::optional<bool> force_summarize;
  std::optional<std::uint32_t> max_iterations;
  std::optional<ToolConfig> tool_config;
  std::optional<std::string> llm_model;
  std::optional<std::vector<ClientToolDef>> client_tools;
  std::optional<std::vector<std::string>> confirm_tools;
  std::optional<std::vector<std::string>> exclude_tools;
  std::optional<std::vector<Attachment>> attachments;
  bool operator==(const ChatMessageRequest&) const = default;
};

struct UpdateMessageRequest {
  std::string content;
  bool operator==(const UpdateMessageRequest&) const = default;
};

struct ToggleForgottenRequest {
  bool forgotten = false;
  bool operator==(const ToggleForgottenRequest&) const = default;
};

// A stored record the server used as context for an answer.
struct ContextSnippet {
  std::string collection;
  json::Value record;  // required, but null is a value
  double score = 0;
  std::vector<std::string> matched_fields;
  bool operator==(const ContextSnippet&) const = default;
};

struct TokenUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  bool operator==(const TokenUsage&) const = default;
};

// The reply to a chat message, a regeneration, a session creation and a branch.
struct ChatResponse {
  std::string chat_id;
  std::string message_id;
  std::vector<std::string> responses;
  std::vector<ContextSnippet> context_snippets;
  std::uint64_t execution_time_ms = 0;
  std::optional<TokenUsage> token_usage;
  bool operator==(const ChatResponse&) const = default;
};

// One page of a session's messages.
struct GetMessagesResponse {
  std::vector<types::Record> messages;
  std::uint64_t total = 0;
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
  std::uint64_t returned = 0;
  bool operator==(const GetMessagesResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Compaction

// Sent as {} without a count: the server then keeps its own default.
struct CompactChatRequest {
  std::optional<std::uint64_t> keep_recent;
  bool operator==(const CompactChatRequest&) const = default;
};

struct CompactChatResponse {
  std::uint64_t folded = 0;
  std::uint64_t kept_recent = 0;
  std::uint64_t summary_chars = 0;
  std::optional<std::string> summary_message_id;
  bool already_compact = false;
  bool operator==(const CompactChatResponse&) const = default;
};

}  // namespace marlune::chat
