// Wire descriptions of the chat session and message records, for the .cpp
// files that read or write them nested inside another described record.
//
// Request records are written only: an unset optional leaves its key out.
// Answer records are read only: a required member fails when missing; an
// optional one is unset when missing or null but still needs its element in
// the array form; a defaulted one may also be cut off the end of an array.
#pragma once

#include "chat/records.hpp"
#include "codec/describe.hpp"
#include "model/field_type_codec.hpp"

namespace marlune::codec {

namespace chat_rows {
// Shared so each Describe below can spell a row's presence and write rule in one letter; a
// Describe either pulls the ones it uses into its own scope or names them through chat_rows.
inline constexpr auto R = Presence::Required;
inline constexpr auto O = Presence::Optional;
inline constexpr auto D = Presence::Defaulted;
inline constexpr auto A = WriteRule::Always;
inline constexpr auto W = WriteRule::WhenSet;
}  // namespace chat_rows

// ---------------------------------------------------------------------------
// Session configuration (written and read, except the tool settings)

template <>
struct Describe<chat::TextSearchOptions> {
  using T = chat::TextSearchOptions;
  // All seven members are optional and written only when set, so a default-built value writes an
  // empty object; the local O and W only shorten the rows.
  static constexpr std::string_view name = "TextSearchOptions";
  static constexpr auto O = chat_rows::O;
  static constexpr auto W = chat_rows::W;
  // Tuple order is the order keys are written in and, in the array form, each member's position,
  // so moving a row changes that layout for every reader.
  static constexpr auto fields = std::make_tuple(
      field("language", &T::language, O, W), field("case_sensitive", &T::case_sensitive, O, W),
      field("fuzzy_match", &T::fuzzy_match, O, W), field("min_score", &T::min_score, O, W),
      field("enable_stemming", &T::enable_stemming, O, W), field("boost_exact_matches", &T::boost_exact_matches, O, W),
      field("max_edit_distance", &T::max_edit_distance, O, W));
};

// Nests TextSearchOptions under search_options; field_name is always written, so even a value with
// no options writes one key.
template <>
struct Describe<chat::FieldSearchOptions> {
  using T = chat::FieldSearchOptions;
  static constexpr std::string_view name = "FieldSearchOptions";
  static constexpr auto fields = std::make_tuple(field("field_name", &T::field_name, chat_rows::R, chat_rows::A),
                                                 field("search_options", &T::search_options, chat_rows::O, chat_rows::W));
};

// Only search_options may be left out when written; the two required rows are always emitted.
template <>
struct Describe<chat::CollectionConfig> {
  using T = chat::CollectionConfig;
  static constexpr std::string_view name = "CollectionConfig";
  static constexpr auto fields =
      std::make_tuple(field("collection_name", &T::collection_name, chat_rows::R, chat_rows::A),
                      field("fields", &T::fields, chat_rows::R, chat_rows::A),
                      field("search_options", &T::search_options, chat_rows::O, chat_rows::W));
};

// Tagged by "type", always first; only Tool carries a second key.
template <>
struct Codec<chat::ToolChoice> {
  // Only a write is given, so a ToolChoice, and any record holding one, is written but not read
  // through this Codec.
  template <Sink S>
  static void write(S& s, const chat::ToolChoice& v) {
    // Indexed by the kind's underlying value, so the tags must stay in the order of Kind's values
    // starting at 0, and a new kind needs its tag added here.
    static constexpr std::string_view kTags[] = {"auto", "none", "required", "tool"};
    const bool named = v.kind == chat::ToolChoice::Kind::Tool;
    // The count given to begin_struct must equal the number of field calls that follow: a Tool
    // choice named search writes two keys, type then name, and every other kind writes type alone.
    s.begin_struct(named ? 2 : 1);
    s.field("type");
    s.string(kTags[static_cast<std::size_t>(v.kind)]);
    if (named) {
      s.field("name");
      s.string(v.name);
    }
    s.end_struct();
  }
};

// enabled is the only member always written; a ToolConfig with enabled false and nothing else set
// writes one key.
template <>
struct Describe<chat::ToolConfig> {
  using T = chat::ToolConfig;
  static constexpr std::string_view name = "ToolConfig";
  static constexpr auto O = chat_rows::O;
  static constexpr auto W = chat_rows::W;
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled, chat_rows::R, chat_rows::A), field("allowed_tools", &T::allowed_tools, O, W),
      field("allowed_collections", &T::allowed_collections, O, W), field("max_iterations", &T::max_iterations, O, W),
      field("allow_write_operations", &T::allow_write_operations, O, W), field("tool_choice", &T::tool_choice, O, W));
};

// ---------------------------------------------------------------------------
// Sessions

template <>
struct Describe<chat::CreateChatSessionRequest> {
  using T = chat::CreateChatSessionRequest;
  // Twelve rows, of which only collections and llm_provider are always written, so a request with
  // no optional set writes two keys and one with every optional set writes twelve.
  static constexpr std::string_view name = "CreateChatSessionRequest";
  static constexpr auto R = chat_rows::R;
  static constexpr auto O = chat_rows::O;
  static constexpr auto A = chat_rows::A;
  static constexpr auto W = chat_rows::W;
  static constexpr auto fields = std::make_tuple(
      field("collections", &T::collections, R, A), field("llm_provider", &T::llm_provider, R, A),
      field("llm_model", &T::llm_model, O, W), field("system_prompt", &T::system_prompt, O, W),
      field("agent_id", &T::agent_id, O, W), field("bypass_ripple", &T::bypass_ripple, O, W),
      field("parent_id", &T::parent_id, O, W), field("branch_point_idx", &T::branch_point_idx, O, W),
      field("max_context_messages", &T::max_context_messages, O, W), field("max_tokens", &T::max_tokens, O, W),
      field("temperature", &T::temperature, O, W), field("tool_config", &T::tool_config, O, W));
};

// Every member is optional and written only when set, so a default-built request writes an empty
// object and only the members set are sent.
template <>
struct Describe<chat::UpdateSessionRequest> {
  using T = chat::UpdateSessionRequest;
  static constexpr std::string_view name = "UpdateSessionRequest";
  static constexpr auto O = chat_rows::O;
  static constexpr auto W = chat_rows::W;
  static constexpr auto fields = std::make_tuple(
      field("system_prompt", &T::system_prompt, O, W), field("llm_model", &T::llm_model, O, W),
      field("collections", &T::collections, O, W), field("max_context_messages", &T::max_context_messages, O, W),
      field("bypass_ripple", &T::bypass_ripple, O, W), field("title", &T::title, O, W),
      field("memory", &T::memory, O, W));
};

// Holds names rather than fields; names and expected list the same four strings, so a renamed or
// added strategy has to change both.
template <>
struct Describe<chat::MergeStrategy> {
  static constexpr std::array<std::string_view, 4> names = {"Chronological", "Summarized", "LatestOnly",
                                                            "Interleaved"};
  static constexpr std::string_view expected = "one of `Chronological`, `Summarized`, `LatestOnly`, `Interleaved`";
};

// The first three rows are always written; bypass_ripple is the only one that can be left out.
template <>
struct Describe<chat::MergeSessionsRequest> {
  using T = chat::MergeSessionsRequest;
  static constexpr std::string_view name = "MergeSessionsRequest";
  static constexpr auto R = chat_rows::R;
  static constexpr auto A = chat_rows::A;
  static constexpr auto fields = std::make_tuple(
      field("source_chat_ids", &T::source_chat_ids, R, A), field("target_chat_id", &T::target_chat_id, R, A),
      field("merge_strategy", &T::merge_strategy, R, A),
      field("bypass_ripple", &T::bypass_ripple, chat_rows::O, chat_rows::W));
};

// agent_id is defaulted, yet title and message_count come after it, so in the array form it cannot
// be cut off; only defaulted members at the very end may be. A missing agent_id key in object form
// reads as the member's default.
template <>
struct Describe<chat::ChatSession> {
  using T = chat::ChatSession;
  static constexpr std::string_view name = "ChatSession";
  static constexpr auto R = chat_rows::R;
  static constexpr auto O = chat_rows::O;
  static constexpr auto A = chat_rows::A;
  // message_count is required here, while ChatSessionResponse carries its own defaulted
  // message_count beside the session.
  static constexpr auto fields = std::make_tuple(
      field("chat_id", &T::chat_id, R, A), field("created_at", &T::created_at, R, A),
      field("updated_at", &T::updated_at, R, A), field("llm_provider", &T::llm_provider, R, A),
      field("llm_model", &T::llm_model, R, A), field("collections", &T::collections, R, A),
      field("system_prompt", &T::system_prompt, O, A), field("agent_id", &T::agent_id, chat_rows::D, A),
      field("title", &T::title, O, A), field("message_count", &T::message_count, R, A));
};

// All three are required: a list answer missing total or returned fails to read even when sessions
// is present.
template <>
struct Describe<chat::ListSessionsResponse> {
  using T = chat::ListSessionsResponse;
  static constexpr std::string_view name = "ListSessionsResponse";
  static constexpr auto R = chat_rows::R;
  static constexpr auto A = chat_rows::A;
  static constexpr auto fields = std::make_tuple(field("sessions", &T::sessions, R, A),
                                                 field("total", &T::total, R, A), field("returned", &T::returned, R, A));
};

// Both members are defaulted and last, so an empty object, or an array of zero, one or two
// elements, reads, with the missing ones left at their defaults.
template <>
struct Describe<chat::ChatSessionResponse> {
  using T = chat::ChatSessionResponse;
  static constexpr std::string_view name = "ChatSessionResponse";
  static constexpr auto fields = std::make_tuple(field("session", &T::session, chat_rows::D, chat_rows::A),
                                                 field("message_count", &T::message_count, chat_rows::D, chat_rows::A));
};

// ---------------------------------------------------------------------------
// Messages

template <>
struct Describe<chat::ClientToolDef> {
  using T = chat::ClientToolDef;
  // All three rows are always written, description and parameters included.
  static constexpr std::string_view name = "ClientToolDef";
  static constexpr auto R = chat_rows::R;
  static constexpr auto A = chat_rows::A;
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name, R, A), field("description", &T::description, R, A),
                      field("parameters", &T::parameters, R, A));
};

// Both members are always written, mime_type first.
template <>
struct Describe<chat::Attachment> {
  using T = chat::Attachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields = std::make_tuple(field("mime_type", &T::mime_type, chat_rows::R, chat_rows::A),
                                                 field("data", &T::data, chat_rows::R, chat_rows::A));
};

// Ten rows with only message always written, so a request carrying just a message writes one key.
template <>
struct Describe<chat::ChatMessageRequest> {
  using T = chat::ChatMessageRequest;
  static constexpr std::string_view name = "ChatMessageRequest";
  static constexpr auto O = chat_rows::O;
  static constexpr auto W = chat_rows::W;
  static constexpr auto fields = std::make_tuple(
      field("message", &T::message, chat_rows::R, chat_rows::A), field("bypass_ripple", &T::bypass_ripple, O, W),
      field("force_summarize", &T::force_summarize, O, W), field("max_iterations", &T::max_iterations, O, W),
      field("tool_config", &T::tool_config, O, W), field("llm_model", &T::llm_model, O, W),
      field("client_tools", &T::client_tools, O, W), field("confirm_tools", &T::confirm_tools, O, W),
      field("exclude_tools", &T::exclude_tools, O, W), field("attachments", &T::attachments, O, W));
};

// The single required row means the written object always has exactly one key, content.
template <>
struct Describe<chat::UpdateMessageRequest> {
  using T = chat::UpdateMessageRequest;
  static constexpr std::string_view name = "UpdateMessageRequest";
  static constexpr auto fields = std::make_tuple(field("content", &T::content, chat_rows::R, chat_rows::A));
};

// Written as one key, forgotten, whether true or false, since a required row with the always rule
// is never left out.
template <>
struct Describe<chat::ToggleForgottenRequest> {
  using T = chat::ToggleForgottenRequest;
  static constexpr std::string_view name = "ToggleForgottenRequest";
  static constexpr auto fields = std::make_tuple(field("forgotten", &T::forgotten, chat_rows::R, chat_rows::A));
};

// A snippet fails to read unless all four keys are present.
template <>
struct Describe<chat::ContextSnippet> {
  using T = chat::ContextSnippet;
  static constexpr std::string_view name = "ContextSnippet";
  static constexpr auto R = chat_rows::R;
  static constexpr auto A = chat_rows::A;
  static constexpr auto fields =
      std::make_tuple(field("collection", &T::collection, R, A), field("record", &T::record, R, A),
                      field("score", &T::score, R, A), field("matched_fields", &T::matched_fields, R, A));
};

// All three counts are optional, so {} reads with every count unset, while the array form still
// needs three elements, null where a count is absent.
template <>
struct Describe<chat::TokenUsage> {
  using T = chat::TokenUsage;
  static constexpr std::string_view name = "TokenUsage";
  static constexpr auto O = chat_rows::O;
  static constexpr auto A = chat_rows::A;
  static constexpr auto fields = std::make_tuple(field("prompt_tokens", &T::prompt_tokens, O, A),
                                                 field("completion_tokens", &T::completion_tokens, O, A),
                                                 field("total_tokens", &T::total_tokens, O, A));
};

// token_usage is the only optional row; a response without it reads with token_usage unset, and
// one missing execution_time_ms fails.
template <>
struct Describe<chat::ChatResponse> {
  using T = chat::ChatResponse;
  static constexpr std::string_view name = "ChatResponse";
  static constexpr auto R = chat_rows::R;
  static constexpr auto A = chat_rows::A;
  static constexpr auto fields = std::make_tuple(
      field("chat_id", &T::chat_id, R, A), field("message_id", &T::message_id, R, A),
      field("responses", &T::responses, R, A), field("context_snippets", &T::context_snippets, R, A),
      field("execution_time_ms", &T::execution_time_ms, R, A), field("token_usage", &T::token_usage, chat_rows::O, A));
};

// limit is optional but sits between the required skip and returned, so in the array form its slot
// must still be there, as null when unset; in object form the key may be missing.
template <>
struct Describe<chat::GetMessagesResponse> {
  using T = chat::GetMessagesResponse;
  static constexpr std::string_view name = "GetMessagesResponse";
  static constexpr auto R = chat_rows::R;
  static constexpr auto A = chat_rows::A;
  static constexpr auto fields = std::make_tuple(field("messages", &T::messages, R, A), field("total", &T::total, R, A),
                                                 field("skip", &T::skip, R, A),
                                                 field("limit", &T::limit, chat_rows::O, A),
                                                 field("returned", &T::returned, R, A));
};

// ---------------------------------------------------------------------------
// Compaction

template <>
struct Describe<chat::CompactChatRequest> {
  using T = chat::CompactChatRequest;
  // keep_recent is the only row and optional, so a default-built request writes an empty object.
  static constexpr std::string_view name = "CompactChatRequest";
  static constexpr auto fields = std::make_tuple(field("keep_recent", &T::keep_recent, chat_rows::O, chat_rows::W));
};

// Of the five rows only summary_message_id may be missing or null; since already_compact is
// required, even an already compact chat must report folded, kept_recent and summary_chars.
template <>
struct Describe<chat::CompactChatResponse> {
  using T = chat::CompactChatResponse;
  static constexpr std::string_view name = "CompactChatResponse";
  static constexpr auto R = chat_rows::R;
  static constexpr auto A = chat_rows::A;
  static constexpr auto fields = std::make_tuple(
      field("folded", &T::folded, R, A), field("kept_recent", &T::kept_recent, R, A),
      field("summary_chars", &T::summary_chars, R, A),
      field("summary_message_id", &T::summary_message_id, chat_rows::O, A),
      field("already_compact", &T::already_compact, R, A));
};

}  // namespace marlune::codec
