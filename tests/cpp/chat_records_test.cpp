// Chat session, message and compaction records: the bodies as the server
// receives them (keys in order, unset members left out, floats in their own
// width) and the answers as the client reads them, object and array forms,
// with the reader's error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chat/records.hpp"
#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "support/codec_support.hpp"

namespace marlune::chat {
namespace {

using testing::read;

// Builds a collection from its name and bare field names. The by-value vector lets each name be
// moved into its field.
CollectionConfig pair_config(std::string name, std::vector<std::string> field_names) {
  CollectionConfig c{std::move(name)};
  // Each field gets only a name, so its search options stay unset and, as the cases show, are left
  // out of the written text.
  for (auto& f : field_names) c.fields.push_back({std::move(f)});
  return c;
}

// Each written body is compared with the expected text character for character, so key order,
// left-out members and number formatting all count.
TEST(ChatRecordsWrite, RequestBodies) {
  // A float NaN, to check that a non-finite temperature is written as null and not as a bare NaN
  // token.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Every search option is set. 4294967295 is the largest u32, so this checks that the top of the
  // range is written as a plain integer.
  TextSearchOptions every{"en", true, false, 1.0, true, false, 4294967295u};
  TextSearchOptions only_score;
  only_score.min_score = 0.5;
  // allowed_tools is set but empty, to show that a set empty list is still written as []. The
  // choice names tool "x", which comes out as {"type":"tool","name":"x"}.
  ToolConfig tools_full{true, std::vector<std::string>{}, std::vector<std::string>{"c"}, 3u, false,
                        ToolChoice::tool("x")};

  // The collections list is required, so even an empty one is written, as [].
  CreateChatSessionRequest minimal{{}, "openai"};
  CreateChatSessionRequest branch{{pair_config("c", {"a"})}, "p"};
  branch.parent_id = "s1";
  branch.branch_point_idx = 3;
  // Zero and negative values are still values. branch_point_idx 0 and max_tokens -1 are both
  // written, and 0.7f comes out as 0.7, in its own float width, not as a widened double's longer
  // digits.
  CreateChatSessionRequest numbers{{}, "p"};
  numbers.branch_point_idx = 0;
  numbers.max_tokens = -1;
  numbers.temperature = 0.7f;
  // 1.0f is written as 1.0, keeping its fraction. A default ToolConfig writes as
  // {"enabled":false}.
  CreateChatSessionRequest whole_temp{{}, "p"};
  whole_temp.temperature = 1.0f;
  whole_temp.tool_config = ToolConfig{};
  CreateChatSessionRequest nan_temp{{}, "p"};
  nan_temp.temperature = nan;

  UpdateSessionRequest title_only;
  title_only.title = "t";
  // memory holds a null Value, which counts as set and is sent as null. collections holds an empty
  // vector and is sent as [].
  UpdateSessionRequest memory_null;
  memory_null.memory = json::Value();
  memory_null.collections = std::vector<CollectionConfig>{};

  // Built positionally. The member order here matches the key order in the expected text below,
  // from message to attachments.
  ChatMessageRequest every_option{"hi", true, false, 5u, ToolConfig{}, "m",
                                  std::vector<ClientToolDef>{{"t", "d", json::Value()}},
                                  std::vector<std::string>{"a"}, std::vector<std::string>{},
                                  std::vector<Attachment>{{"image/png", "AAA="}}};
  // A set but empty client tool list is written, unlike an unset one.
  ChatMessageRequest empty_tools{"hi"};
  empty_tools.client_tools = std::vector<ClientToolDef>{};

  // A field with only min_score set, and one with empty search options, which should write as {}.
  FieldSearchOptions with_score{"a", only_score};
  FieldSearchOptions with_empty{"a", TextSearchOptions{}};
  // Starts with empty search options and then sets a double NaN score, which should be written as
  // null.
  CollectionConfig nan_score{"c", {}, TextSearchOptions{}};
  nan_score.search_options->min_score = std::nan("");

  // Each case pairs a written text with its expected text. The label identifies the failing case
  // in the assertion output.
  const struct {
    std::string_view label;
    std::string written, expected;
  } cases[] = {
      {"create, nothing optional", codec::to_json(minimal), R"({"collections":[],"llm_provider":"openai"})"},
      {"branch", codec::to_json(branch),
       R"({"collections":[{"collection_name":"c","fields":[{"field_name":"a"}]}],"llm_provider":"p","parent_id":"s1","branch_point_idx":3})"},
      {"zero and negative are values", codec::to_json(numbers),
       R"({"collections":[],"llm_provider":"p","branch_point_idx":0,"max_tokens":-1,"temperature":0.7})"},
      {"whole temperature keeps its fraction", codec::to_json(whole_temp),
       R"({"collections":[],"llm_provider":"p","temperature":1.0,"tool_config":{"enabled":false}})"},
      {"non-finite temperature", codec::to_json(nan_temp), R"({"collections":[],"llm_provider":"p","temperature":null})"},
      {"update, title only", codec::to_json(title_only), R"({"title":"t"})"},
      {"update, nothing", codec::to_json(UpdateSessionRequest{}), "{}"},
      {"update, null memory is sent", codec::to_json(memory_null), R"({"collections":[],"memory":null})"},
      {"merge", codec::to_json(MergeSessionsRequest{{"a", "b"}, "t", MergeStrategy::LatestOnly}),
       R"({"source_chat_ids":["a","b"],"target_chat_id":"t","merge_strategy":"LatestOnly"})"},
      {"merge, every strategy name",
       codec::to_json(MergeSessionsRequest{{}, "", MergeStrategy::Interleaved, true}) +
           codec::to_json(MergeSessionsRequest{{}, "", MergeStrategy::Summarized}) +
           codec::to_json(MergeSessionsRequest{{}, "", MergeStrategy::Chronological}),
       R"({"source_chat_ids":[],"target_chat_id":"","merge_strategy":"Interleaved","bypass_ripple":true})"
       R"({"source_chat_ids":[],"target_chat_id":"","merge_strategy":"Summarized"})"
       R"({"source_chat_ids":[],"target_chat_id":"","merge_strategy":"Chronological"})"},
      {"collection pair", codec::to_json(pair_config("c", {"a", "b"})),
       R"({"collection_name":"c","fields":[{"field_name":"a"},{"field_name":"b"}]})"},
      {"collection pair without fields", codec::to_json(pair_config("c", {})), R"({"collection_name":"c","fields":[]})"},
      {"field search options", codec::to_json(CollectionConfig{"c", {with_score, with_empty}}),
       R"({"collection_name":"c","fields":[{"field_name":"a","search_options":{"min_score":0.5}},{"field_name":"a","search_options":{}}]})"},
      {"every search option", codec::to_json(CollectionConfig{"c", {}, every}),
       R"({"collection_name":"c","fields":[],"search_options":{"language":"en","case_sensitive":true,"fuzzy_match":false,"min_score":1.0,"enable_stemming":true,"boost_exact_matches":false,"max_edit_distance":4294967295}})"},
      {"non-finite score", codec::to_json(nan_score), R"({"collection_name":"c","fields":[],"search_options":{"min_score":null}})"},
      {"tool config, every field", codec::to_json(tools_full),
       R"({"enabled":true,"allowed_tools":[],"allowed_collections":["c"],"max_iterations":3,"allow_write_operations":false,"tool_choice":{"type":"tool","name":"x"}})"},
      {"tool choices",
       codec::to_json(ToolConfig{true, {}, {}, {}, {}, ToolChoice{ToolChoice::Kind::Required}}) +
           codec::to_json(ToolConfig{true, {}, {}, {}, {}, ToolChoice{ToolChoice::Kind::None}}) +
           codec::to_json(ToolConfig{true, {}, {}, {}, {}, ToolChoice{}}),
       R"({"enabled":true,"tool_choice":{"type":"required"}})"
       R"({"enabled":true,"tool_choice":{"type":"none"}})"
       R"({"enabled":true,"tool_choice":{"type":"auto"}})"},
      {"message only", codec::to_json(ChatMessageRequest{"hi"}), R"({"message":"hi"})"},
      {"message, every option", codec::to_json(every_option),
       R"({"message":"hi","bypass_ripple":true,"force_summarize":false,"max_iterations":5,"tool_config":{"enabled":false},"llm_model":"m","client_tools":[{"name":"t","description":"d","parameters":null}],"confirm_tools":["a"],"exclude_tools":[],"attachments":[{"mime_type":"image/png","data":"AAA="}]})"},
      {"message, empty tool list is sent", codec::to_json(empty_tools), R"({"message":"hi","client_tools":[]})"},
      {"edit", codec::to_json(UpdateMessageRequest{"x\"y"}), R"({"content":"x\"y"})"},
      {"forget", codec::to_json(ToggleForgottenRequest{false}), R"({"forgotten":false})"},
      {"compact, no count", codec::to_json(CompactChatRequest{}), "{}"},
      {"compact, zero", codec::to_json(CompactChatRequest{0u}), R"({"keep_recent":0})"},
  };
  // Keeps running after a mismatch, so one run reports every failing case.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.label;
}

// Writes each strategy, cuts its name out of the written text, and reads it back by name. This
// keeps the writer's names and merge_strategy_named in step.
TEST(ChatRecordsWrite, MergeStrategyByName) {
  for (auto strategy : {MergeStrategy::Chronological, MergeStrategy::Summarized, MergeStrategy::LatestOnly,
                        MergeStrategy::Interleaved}) {
    const std::string written = codec::to_json(MergeSessionsRequest{{}, "", strategy});
    // 17 skips the 14 letters of merge_strategy plus the three characters ":", landing on the
    // name's first letter. For LatestOnly the rest starts with LatestOnly" and is cut at that
    // quote.
    const auto name = written.substr(written.find("merge_strategy") + 17);
    EXPECT_EQ(merge_strategy_named(name.substr(0, name.find('"'))), strategy) << written;
  }
  // Only exact names match. Other casing, a prefix, the empty text and a trailing space are all
  // rejected.
  for (std::string_view other : {"latestonly", "Latest", "", "LatestOnly "})
    EXPECT_FALSE(merge_strategy_named(other)) << other;
}

// A written collection configuration reads back to the same value, except a
// non-finite score, which is sent as null and so comes back as none.
TEST(ChatRecordsWrite, CollectionConfigRoundTrips) {
  // Every option is set, and differs from its default, so a member lost in the round trip would
  // show.
  TextSearchOptions every{"de", false, true, 0.25, false, true, 7u};
  const CollectionConfig configs[] = {
      pair_config("c", {}),
      CollectionConfig{"c", {{"a", every}, {"b", TextSearchOptions{}}}, every},
  };
  // Writes each configuration and reads the text back, expecting a value equal to the start.
  for (const auto& config : configs) EXPECT_EQ(read<CollectionConfig>(codec::to_json(config)), config);
  // Despite its name, the score here is infinity. It is written as null, so the read value has
  // empty search options with no score.
  CollectionConfig nan_score{"c", {}, TextSearchOptions{}};
  nan_score.search_options->min_score = std::numeric_limits<double>::infinity();
  EXPECT_EQ(read<CollectionConfig>(codec::to_json(nan_score)), (CollectionConfig{"c", {}, TextSearchOptions{}}));
}

// The reader's message for each input; "" when the input is accepted.
template <class T>
std::string outcome(std::string_view text) {
  // Gives an empty text on success, so "" in a case table means the input is accepted.
  auto v = codec::from_json<T>(text);
  return v ? std::string() : v.error().message;
}

// The smallest accepted session object, with every required key and no optional ones.
constexpr std::string_view kSession =
    R"({"chat_id":"c1","created_at":"t0","updated_at":"t1","llm_provider":"p","llm_model":"m","collections":[],"message_count":2})";

// The array form must list every member by position, with null for unset ones: 3 for
// CollectionConfig, 2 for FieldSearchOptions and 7 for TextSearchOptions. Unknown keys such as
// "weight" are ignored, and duplicate keys are errors.
TEST(ChatRecordsRead, ConfigurationCases) {
  const struct {
    std::string_view input, error;
  } cases[] = {
      {R"({"collection_name":"c","fields":[],"search_options":null})", ""},
      {R"({"collection_name":"c","fields":[{"field_name":"a","weight":3}]})", ""},
      {R"(["c",[],null])", ""},
      {R"(["c",[["a",null]],[null,null,null,null,null,null,null]])", ""},
      {R"(["c",[]])", "invalid length 2, expected struct CollectionConfig with 3 elements"},
      {R"(["c",[["a"]],null])", "invalid length 1, expected struct FieldSearchOptions with 2 elements"},
      {R"(["c",[],[null]])", "invalid length 1, expected struct TextSearchOptions with 7 elements"},
      {R"({"collection_name":"c"})", "missing field `fields`"},
      {R"({"search_options":{}})", "missing field `collection_name`"},
      {R"({"collection_name":"c","fields":[{}]})", "missing field `field_name`"},
      {R"({"collection_name":"c","fields":null})", "invalid type: null, expected a sequence"},
      {R"({"collection_name":"c","collection_name":"d","fields":[]})", "duplicate field `collection_name`"},
      {R"("c")", "invalid type: string \"c\", expected struct CollectionConfig"},
      {R"({"collection_name":"c","fields":[7]})", "invalid type: integer `7`, expected struct FieldSearchOptions"},
      {R"({"collection_name":"c","fields":[],"search_options":{"max_edit_distance":4294967295}})", ""},
      {R"({"collection_name":"c","fields":[],"search_options":{"max_edit_distance":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"collection_name":"c","fields":[],"search_options":{"max_edit_distance":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"collection_name":"c","fields":[],"search_options":{"max_edit_distance":2.0}})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"collection_name":"c","fields":[],"search_options":{"case_sensitive":1}})",
       "invalid type: integer `1`, expected a boolean"},
  };
  // A mismatched error text fails the case just as a wrong acceptance does.
  for (const auto& c : cases) EXPECT_EQ(outcome<CollectionConfig>(c.input), c.error) << c.input;

  // Reads an integer score and a null language.
  auto config = read<CollectionConfig>(
      R"({"collection_name":"c","fields":[{"field_name":"a","search_options":{}}],"search_options":{"min_score":1,"language":null}})");
  // An empty options object reads as all defaults, and equals an empty TextSearchOptions.
  EXPECT_EQ(config.fields[0].search_options, TextSearchOptions{});
  ASSERT_TRUE(config.search_options);
  // The integer 1 reads into the double as 1.0, and the null language reads as none at 774.
  EXPECT_EQ(config.search_options->min_score, 1.0);
  EXPECT_FALSE(config.search_options->language);
}

// An object session ignores unknown keys and takes null for a title. The array form needs all 10
// positions, and a value after the tenth is reported as trailing characters.
TEST(ChatRecordsRead, SessionCases) {
  const struct {
    std::string_view input, error;
  } cases[] = {
      {kSession, ""},
      {R"({"chat_id":"c1","created_at":"t0","updated_at":"t1","llm_provider":"p","llm_model":"m","collections":[],"message_count":2,"title":null,"shiny":{"a":[1]}})",
       ""},
      {R"({"chat_id":"c1","created_at":"t0","updated_at":"t1","llm_provider":"p","llm_model":"m","collections":[]})",
       "missing field `message_count`"},
      {R"({"created_at":"t0","updated_at":"t1","llm_provider":"p","llm_model":"m","collections":[]})",
       "missing field `chat_id`"},
      {R"({"chat_id":"c1","created_at":"t0","updated_at":"t1","llm_provider":"p","llm_model":"m","collections":[],"message_count":-2})",
       "invalid value: integer `-2`, expected u64"},
      {R"({"chat_id":"c1","created_at":"t0","updated_at":"t1","llm_provider":"p","llm_model":"m","collections":[],"message_count":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"(["c1","t0","t1","p","m",[],null,null,null,2])", ""},
      // The agent id may be cut off the end: the array is then short at the title.
      {R"(["c1","t0","t1","p","m",[],null])", "invalid length 8, expected struct ChatSession with 10 elements"},
      {R"(["c1","t0","t1","p","m",[]])", "invalid length 6, expected struct ChatSession with 10 elements"},
      {R"(["c1","t0","t1","p","m",[],null,null,null,2,0])", "trailing characters"},
      {"null", "invalid type: null, expected struct ChatSession"},
  };
  // The session read uses the same error texts as the configuration read.
  for (const auto& c : cases) EXPECT_EQ(outcome<ChatSession>(c.input), c.error) << c.input;

  // Keys come in reverse order and are still matched by name. A null agent_id reads as none.
  auto session = read<ChatSession>(
      R"({"message_count":2,"collections":[{"collection_name":"c","fields":[]}],"llm_model":"m","llm_provider":"p","updated_at":"t1","created_at":"2024-01-01T00:00:00Z","chat_id":"c1","system_prompt":"s","agent_id":null,"title":"x"})");
  // Positional order: id, created, updated, provider, model, collections, system prompt, agent id,
  // title, count.
  EXPECT_EQ(session, (ChatSession{"c1", "2024-01-01T00:00:00Z", "t1", "p", "m", {pair_config("c", {})}, "s",
                                  std::nullopt, "x", 2}));
}

// The reader does not check that total and returned agree: total 5 with one session returned is
// accepted.
TEST(ChatRecordsRead, SessionAnswerCases) {
  // Wraps the minimal session in a list answer.
  const std::string list = R"({"sessions":[)" + std::string(kSession) + R"(],"total":5,"returned":1})";
  const struct {
    std::string_view input, error;
  } lists[] = {
      {list, ""},
      {R"([[],0,0])", ""},
      {R"({"sessions":[],"returned":0})", "missing field `total`"},
      {R"({})", "missing field `sessions`"},
      {R"([[],0])", "invalid length 2, expected struct ListSessionsResponse with 3 elements"},
      {R"({"sessions":[{}],"total":1,"returned":1})", "missing field `chat_id`"},
  };
  for (const auto& c : lists) EXPECT_EQ(outcome<ListSessionsResponse>(c.input), c.error) << c.input;
  auto listed = read<ListSessionsResponse>(list);
  ASSERT_EQ(listed.sessions.size(), 1u);
  EXPECT_EQ(listed.sessions[0].chat_id, "c1");
  EXPECT_EQ(listed.total, 5u);

  // A session answer needs no keys at all, and takes a one-element array too. Its session must be
  // a map when present: null or a sequence fails, while any keys inside the map are accepted.
  const struct {
    std::string_view input, error;
  } singles[] = {
      {"{}", ""},
      {"[]", ""},
      {R"([{"a":1}])", ""},
      {R"({"session":{"a":"b"},"message_count":3,"other":1})", ""},
      {R"({"session":null})", "invalid type: null, expected a map"},
      {R"({"session":[1]})", "invalid type: sequence, expected a map"},
      {R"({"message_count":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : singles) EXPECT_EQ(outcome<ChatSessionResponse>(c.input), c.error) << c.input;
  // An empty object reads as the default answer.
  EXPECT_EQ(read<ChatSessionResponse>("{}"), ChatSessionResponse{});
  auto one = read<ChatSessionResponse>(R"({"session":{"title":"x"}})");
  // One key in the session map gives size 1, and the missing message_count reads as 0.
  EXPECT_EQ(one.session.size(), 1u);
  EXPECT_EQ(one.message_count, 0u);
}

// record may be null, and the integer score 1 is read as the f64 1.0. token_usage is absent.
constexpr std::string_view kReply =
    R"({"chat_id":"c","message_id":"m","responses":["a","b"],"context_snippets":[{"collection":"k","record":null,"score":1,"matched_fields":["f"]}],"execution_time_ms":12})";

// token_usage takes null, {} or a 3-element array. The ChatResponse array needs 6 positions and a
// ContextSnippet array 4. An exponent number such as 1e3 is reported as the float 1000.0, not
// accepted as an integer.
TEST(ChatRecordsRead, ReplyCases) {
  const struct {
    std::string_view input, error;
  } cases[] = {
      {kReply, ""},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[],"execution_time_ms":0,"token_usage":null})", ""},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[],"execution_time_ms":0,"token_usage":{}})", ""},
      {R"(["c","m",[],[],0,null])", ""},
      {R"(["c","m",[],[["k",{"a":1},0.5,[]]],0,[1,2,3]])", ""},
      {R"(["c","m",[],[],0])", "invalid length 5, expected struct ChatResponse with 6 elements"},
      {R"({"chat_id":"c","message_id":"m","responses":[],"execution_time_ms":0})", "missing field `context_snippets`"},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[],"execution_time_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[],"execution_time_ms":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[],"execution_time_ms":0,"token_usage":{"total_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[],"execution_time_ms":0,"token_usage":[1,2]})",
       "invalid length 2, expected struct TokenUsage with 3 elements"},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[{"collection":"k","score":1,"matched_fields":[]}],"execution_time_ms":0})",
       "missing field `record`"},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[["k",null,1]],"execution_time_ms":0})",
       "invalid length 3, expected struct ContextSnippet with 4 elements"},
      {R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[{"collection":"k","record":1,"score":"1","matched_fields":[]}],"execution_time_ms":0})",
       "invalid type: string \"1\", expected f64"},
      {R"({"chat_id":"c","chat_id":"c","message_id":"m","responses":[],"context_snippets":[],"execution_time_ms":0})",
       "duplicate field `chat_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ChatResponse>(c.input), c.error) << c.input;

  // The missing token_usage reads as none, and the null record as a null Value.
  const ChatResponse expected{"c", "m", {"a", "b"}, {{"k", json::Value(), 1.0, {"f"}}}, 12, std::nullopt};
  EXPECT_EQ(read<ChatResponse>(kReply), expected);
  // prompt_tokens at the u32 maximum reads. total_tokens is null and completion is absent, and
  // both read as none.
  auto usage = read<ChatResponse>(
      R"({"token_usage":{"prompt_tokens":4294967295,"total_tokens":null},"execution_time_ms":0,"context_snippets":[],"responses":[],"message_id":"m","chat_id":"c"})");
  EXPECT_EQ(usage.token_usage, (TokenUsage{4294967295u, std::nullopt, std::nullopt}));
}

// limit may be absent or null in the object form. The array form still needs its fifth position,
// so [[],1,0,10] is short by one.
TEST(ChatRecordsRead, MessagePageCases) {
  const struct {
    std::string_view input, error;
  } cases[] = {
      {R"({"messages":[{"role":"user","n":1}],"total":1,"skip":0,"returned":1})", ""},
      {R"({"messages":[],"total":1,"skip":0,"limit":null,"returned":0})", ""},
      {R"([[],1,0,10,0])", ""},
      {R"([[],1,0,10])", "invalid length 4, expected struct GetMessagesResponse with 5 elements"},
      {R"({"messages":[],"total":-1,"skip":0,"returned":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"messages":[],"total":1,"skip":0,"limit":1.5,"returned":0})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"messages":[1],"total":1,"skip":0,"returned":0})", "invalid type: integer `1`, expected a map"},
      {R"({"messages":[],"total":1,"skip":0})", "missing field `returned`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<GetMessagesResponse>(c.input), c.error) << c.input;
  // Keys in any order. The message map's contents are taken as they come.
  auto page = read<GetMessagesResponse>(R"({"returned":1,"limit":10,"skip":2,"total":3,"messages":[{"a":"b"}]})");
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.limit, 10u);
  EXPECT_EQ(page.skip, 2u);
}

// summary_message_id may be left out of the object but not out of the array, which needs all 5
// positions.
TEST(ChatRecordsRead, CompactionCases) {
  const struct {
    std::string_view input, error;
  } cases[] = {
      {R"({"folded":3,"kept_recent":2,"summary_chars":40,"summary_message_id":"s","already_compact":false})", ""},
      {R"({"folded":0,"kept_recent":2,"summary_chars":0,"summary_message_id":null,"already_compact":true})", ""},
      {R"([3,2,40,null,false])", ""},
      {R"([3,2,40,null])", "invalid length 4, expected struct CompactChatResponse with 5 elements"},
      {R"({"folded":3,"kept_recent":2,"summary_chars":40})", "missing field `already_compact`"},
      {R"({"kept_recent":2,"already_compact":true})", "missing field `folded`"},
      {R"({"folded":-3,"kept_recent":2,"summary_chars":40,"already_compact":false})",
       "invalid value: integer `-3`, expected u64"},
      {"[]", "invalid length 0, expected struct CompactChatResponse with 5 elements"},
      {"7", "invalid type: integer `7`, expected struct CompactChatResponse"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<CompactChatResponse>(c.input), c.error) << c.input;
  // A left-out summary id reads as none.
  EXPECT_EQ(read<CompactChatResponse>(R"({"folded":3,"kept_recent":2,"summary_chars":40,"already_compact":false})"),
            (CompactChatResponse{3, 2, 40, std::nullopt, false}));
  // The array form reads by position: folded, kept_recent, summary_chars, id, already_compact.
  EXPECT_EQ(read<CompactChatResponse>(R"([1,2,3,"s",true])"), (CompactChatResponse{1, 2, 3, "s", true}));
}

// A reply nested past the codec's limit fails as a whole; at the limit it reads.
TEST(ChatRecordsRead, NestingLimit) {
  // Builds a reply whose total nesting is `depth` levels by putting depth-3 bracket pairs in the
  // snippet record. For example, 127 gives 124 pairs.
  auto nested = [](int depth) {
    // The reply object and the snippet list and object take three levels.
    std::string record(static_cast<std::size_t>(depth - 3), '[');
    record += std::string(static_cast<std::size_t>(depth - 3), ']');
    // The brackets replace the record value inside one snippet of an otherwise valid reply.
    return R"({"chat_id":"c","message_id":"m","responses":[],"context_snippets":[{"collection":"k","record":)" +
           record + R"(,"score":1,"matched_fields":[]}],"execution_time_ms":0})";
  };
  // 127 levels is the deepest the codec reads.
  EXPECT_EQ(outcome<ChatResponse>(nested(127)), "");
  // One more level fails the whole reply with the codec's recursion error.
  EXPECT_EQ(outcome<ChatResponse>(nested(128)), "recursion limit exceeded");
}

}  // namespace
}  // namespace marlune::chat
