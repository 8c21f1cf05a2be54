// The asynchronous core client: every data operation reaches the server
// through it. A Client is a cheap handle (the base URL text and shared
// references to the transport, the token manager and the schema cache);
// clones share all three.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/records.hpp"
#include "transport/auth_manager.hpp"
#include "chat/completions.hpp"
#include "chat/models.hpp"
#include "chat/stream_events.hpp"
#include "client/requests.hpp"
#include "codec/json_value.hpp"
#include "transport/error.hpp"
#include "client/health_status.hpp"
#include "transport/http_client.hpp"
#include "client/options.hpp"
#include "model/schema.hpp"
#include "client/schema_cache.hpp"
#include "model/search.hpp"
#include "model/field_type.hpp"
#include "model/query.hpp"
#include "model/scalars.hpp"
#include "model/notifications.hpp"
#include "net/channel.hpp"
#include "net/url.hpp"
#include "transport/log.hpp"

namespace marlune::functions {
struct UserFunction;
struct FunctionResult;
}  // namespace marlune::functions

namespace marlune::client {

using error::Error;
using error::Result;

enum class BodyFormat : std::uint8_t { Json = 0, MessagePack = 1 };

class Client;
struct Endpoint;

template <class T>
using Task = boost::asio::awaitable<Result<T>>;
using Unit = std::monostate;  // the result of operations that return nothing
using types::Record;
using Records = std::vector<types::Record>;
using KeyFlags = std::vector<KeyFlag>;
// An answer handed over undecoded (its status already judged), for callers
// that turn it into their own objects in one pass.
struct RawJson {
  std::string text;
  net::BodyLease lease;  // held until what the text becomes is let go
};

// Whether an error is the server telling us the record does not exist. Only
// the server's own answers qualify: a transport or decoding failure whose text
// happens to mention "404" says nothing about the record, and treating it as
// absent would make `exists` answer false or `upsert` insert a duplicate.
bool means_absent(const Error& error);

// The query of find: a query given is the whole query, and the limit argument
// then no longer applies, also when the query sets none.
types::Query find_query(std::optional<types::Query> query, std::optional<std::uint64_t> limit);
// The first record whose `field` equals `value`.
types::Query equals_query(std::string field, json::Value value);
// One page of `page_size` records, pages counted from 1 (page 0 is read as
// the first). Nothing when the page's offset does not fit 64 bits: a wrapped
// product would silently read some other page.
std::optional<types::Query> page_query(std::uint64_t page, std::uint64_t page_size);

// Which step of an upsert gave its outcome.
enum class UpsertStep : std::uint8_t { Update, Insert };
struct Upserted {
  Result<Record> record;
  UpsertStep step = UpsertStep::Update;
};

inline constexpr std::string_view kMixedTtl =
    "Entries of one batch must all have the same 'ttl' (or none): the server applies one TTL to the whole batch";

// The entries of one key-value batch write, which the server stores under a
// single TTL.
struct KvBatch {
  std::vector<std::string> keys;
  Records values;
  std::optional<std::int64_t> ttl;

  // Refuses (Error::Validation, kMixedTtl) an entry whose TTL differs from the
  // first entry's; the batch is then unchanged.
  Result<void> add(std::string key, Record value, std::optional<std::int64_t> ttl);
};

// The receiving end of a subscription: the notifications of one collection, in
// the order the server sent them. The producer closes the channel when the
// stream ends (the receiver drains what is queued, then sees Closed); the
// receiver closes it when it is dropped, which the producer notices at its
// next send and ends on.
using NotificationChannel = net::Channel<notifications::MutationNotificationPayload>;
inline constexpr std::size_t kSubscriptionCapacity = 256;

// The URL of a collection's SSE subscription: the base URL's own path, then
// "/api/subscribe/" and the collection as one percent-encoded segment (a "/",
// "?" or "#" in the name stays inside it), then the filter pairs, form-encoded,
// after the base URL's query. An empty name, "." and ".." are refused: each
// would address another route.
Result<net::Url> sse_subscription_url(const net::Url& base, std::string_view collection,
                                      const std::optional<std::string>& filter_field,
                                      const std::optional<std::string>& filter_value);

struct ClientBuilder {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::chrono::milliseconds> timeout;  // 30 s when unset
  std::optional<std::uint32_t> max_retries;          // 3 when unset
  std::optional<bool> should_retry;                  // true when unset
  std::optional<BodyFormat> format;                  // MessagePack where allowed when unset
  bool schema_cache = false;
  std::optional<types::Duration> schema_cache_ttl;  // 300 s when unset
  std::optional<std::uint64_t> schema_cache_max;    // 100 when unset

  // Checks the configuration and assembles the shared services; sends nothing.
  Result<Client> build() &&;
};

class Client {
 public:
  const std::string& base_url() const noexcept { return base_url_; }
  const std::shared_ptr<http::HttpClient>& http() const noexcept { return http_; }
  const std::shared_ptr<auth::AuthManager>& auth() const noexcept { return auth_; }
  const std::shared_ptr<schema_cache::SchemaCache>& schema_cache() const noexcept { return schema_cache_; }

  boost::asio::awaitable<Result<std::string>> refresh_token() const { return auth_->refresh_token(); }
  boost::asio::awaitable<void> clear_token_cache() const { return auth_->clear_cache(); }

  // The frame of every authenticated operation: a token, one attempt, and
  // after an expired token exactly one refresh and one more attempt.
  // `attempt(token)` returns awaitable<Result<T>>.
  template <class T, class Attempt>
  boost::asio::awaitable<Result<T>> execute_with_token_refresh(Attempt attempt) const;

  // Record reads.
  Task<Record> find_by_id(std::string collection, std::string id, std::optional<bool> bypass_ripple) const;
  Task<Record> find_by_id_in_transaction(std::string collection, std::string id, std::string transaction_id,
                                         std::optional<bool> bypass_ripple) const;
  Task<Record> find_by_id_with_projection(std::string collection, std::string id,
                                          std::optional<std::vector<std::string>> select_fields,
                                          std::optional<std::vector<std::string>> exclude_fields) const;
  Task<Records> find(std::string collection, types::Query query, std::optional<bool> bypass_ripple) const;
  Task<Records> find_in_transaction(std::string collection, types::Query query, std::string transaction_id,
                                    std::optional<bool> bypass_ripple) const;
  // find (or find in a transaction when an id is given) with the answer left
  // as the JSON text of a list of records.
  Task<RawJson> find_text(std::string collection, types::Query query, std::optional<bool> bypass_ripple,
                          std::optional<std::string> transaction_id) const;
  Task<std::uint64_t> count_documents(std::string collection) const;
  Task<Records> find_all(std::string collection, std::uint64_t limit) const;
  // The first record whose field equals the value, or nothing.
  Task<std::optional<Record>> find_one(std::string collection, std::string field, json::Value value) const;
  // True when the record exists, false when the server answers that it does not.
  Task<bool> exists(std::string collection, std::string id) const;

  // Record writes.
  Task<Record> insert(std::string collection, Record record, std::optional<options::InsertOptions> options) const;
  // Insert with the record already written, by a caller that writes it
  // straight from its own objects, in the format insert_writes_msgpack()
  // names. A ttl in the options is not applied: it is a field of the record,
  // so such a caller writes it there itself.
  Task<Record> insert_encoded(std::string collection, std::string body,
                              std::optional<options::InsertOptions> options) const;
  bool insert_writes_msgpack() const noexcept;
  Task<Record> update(std::string collection, std::string id, Record record,
                      std::optional<options::UpdateOptions> options) const;
  // Updates the record; when the server has no record of that id, inserts it
  // under that id. Reports which step gave the outcome.
  boost::asio::awaitable<Upserted> upsert(std::string collection, std::string id, Record record,
                                          std::optional<bool> bypass_ripple) const;
  Task<Record> update_with_action(std::string collection, std::string id, std::string action, std::string field,
                                  types::FieldType value) const;
  Task<Record> update_with_action_sequence(std::string collection, std::string id, ActionSequence actions) const;

  // Deletion and the trash.
  Task<Unit> delete_record(std::string collection, std::string id, std::optional<bool> bypass_ripple) const;
  Task<Unit> delete_with_options(std::string collection, std::string id, std::optional<bool> bypass_ripple,
                                 std::optional<std::string> transaction_id) const;
  Task<bool> restore_deleted(std::string collection, std::string id) const;

  // Batches: the flag goes into every item, the transaction id into the query.
  Task<Records> batch_insert(std::string collection, Records records, std::optional<bool> bypass_ripple,
                             std::optional<std::string> transaction_id = std::nullopt) const;
  Task<Records> batch_update(std::string collection, std::vector<std::pair<std::string, Record>> updates,
                             std::optional<bool> bypass_ripple,
                             std::optional<std::string> transaction_id = std::nullopt) const;
  Task<std::uint64_t> batch_delete(std::string collection, std::vector<std::string> ids,
                                   std::optional<bool> bypass_ripple,
                                   std::optional<std::string> transaction_id = std::nullopt) const;

  // Search and distinct values.
  Task<search::SearchResponse> search(std::string collection, search::SearchQuery query) const;
  Task<search::DistinctValuesResponse> distinct_values(std::string collection, std::string field,
                                                       search::DistinctValuesQuery query) const;
  Task<Records> text_search(std::string collection, std::string text, std::uint64_t limit) const;
  Task<Records> hybrid_search(std::string collection, std::string text, std::vector<double> vector,
                              std::uint64_t limit) const;

  // Collections and schemas.
  Task<std::vector<std::string>> list_collections() const;
  Task<std::vector<std::string>> list_user_collections() const;
  // Whether a collection of exactly this name (case-sensitive) is listed.
  Task<bool> collection_exists(std::string collection) const;
  Task<schema::CollectionMetadata> get_collection(std::string collection) const;
  Task<Unit> create_collection(std::string collection, schema::Schema schema) const;
  Task<Unit> delete_collection(std::string collection) const;
  Task<std::uint64_t> restore_collection(std::string collection) const;
  Task<schema::Schema> get_schema(std::string collection) const;

  // The key-value store.
  Task<std::optional<json::Value>> kv_get(std::string key) const;
  Task<Unit> kv_set(std::string key, json::Value value, std::optional<std::string> ttl) const;
  Task<Unit> kv_delete(std::string key) const;
  Task<bool> kv_exists(std::string key) const;
  Task<std::vector<json::Value>> kv_find(std::optional<std::string> pattern, bool include_expired) const;
  Task<Unit> kv_clear() const;
  Task<Records> kv_batch_get(std::vector<std::string> keys) const;
  Task<KeyFlags> kv_batch_set(std::vector<std::string> keys, Records values, std::optional<std::int64_t> ttl) const;
  Task<KeyFlags> kv_batch_set(KvBatch batch) const;
  Task<KeyFlags> kv_batch_delete(std::vector<std::string> keys) const;
  Task<json::Value> kv_get_links(std::string key) const;
  Task<json::Value> kv_link(std::string key, std::string collection, std::string document_id) const;
  Task<json::Value> kv_unlink(std::string key, std::string collection, std::string document_id) const;

  // Transactions and savepoints.
  Task<std::string> begin_transaction(std::string isolation_level) const;
  Task<json::Value> get_transaction_status(std::string transaction_id) const;
  Task<Unit> commit_transaction(std::string transaction_id) const;
  Task<Unit> rollback_transaction(std::string transaction_id) const;
  Task<Unit> create_savepoint(std::string transaction_id, std::string name) const;
  Task<Unit> rollback_to_savepoint(std::string transaction_id, std::string name) const;
  Task<Unit> release_savepoint(std::string transaction_id, std::string name) const;

  // Stored functions. The function family addresses one by its id, the
  // user-function family by its label (call takes either); both travel the
  // same routes. Get and list may be retried; save, call, update and delete
  // send exactly one request per run.
  Task<std::string> save_function(functions::UserFunction function) const;  // the new id
  Task<functions::UserFunction> get_function(std::string id) const;
  Task<std::vector<functions::UserFunction>> list_functions(std::optional<std::vector<std::string>> tags) const;
  Task<Unit> update_function(std::string id, functions::UserFunction function) const;
  Task<Unit> delete_function(std::string id) const;
  // Params absent are sent as an empty object.
  Task<functions::FunctionResult> call_function(std::string id_or_label, std::optional<Record> params) const;
  Task<std::string> save_user_function(functions::UserFunction function) const;
  Task<functions::UserFunction> get_user_function(std::string label) const;
  Task<std::vector<functions::UserFunction>> list_user_functions(std::optional<std::vector<std::string>> tags) const;
  Task<Unit> update_user_function(std::string label, functions::UserFunction function) const;
  Task<Unit> delete_user_function(std::string label) const;

  // Chat sessions, messages, compaction. JSON both ways whatever the body
  // format. Ids are one path segment each; an empty, "." or ".." id is
  // refused before anything is sent (Error::InvalidUrl). A 401 is refreshed
  // once and 429/503 retried, except for chat_message: the model's answer
  // costs the server real work, so every failure of it is final and reported
  // as Error::Api with the server's "error" text.
  Task<chat::ChatResponse> create_chat_session(chat::CreateChatSessionRequest request) const;
  Task<chat::ChatResponse> branch_chat_session(chat::CreateChatSessionRequest request) const;
  Task<chat::ListSessionsResponse> list_chat_sessions(std::optional<std::uint64_t> limit,
                                                      std::optional<std::uint64_t> skip,
                                                      std::optional<std::string> sort) const;
  Task<chat::ChatSessionResponse> get_chat_session(std::string chat_id) const;
  Task<chat::ChatSessionResponse> update_chat_session(std::string chat_id, chat::UpdateSessionRequest request) const;
  Task<Unit> delete_chat_session(std::string chat_id) const;
  Task<chat::ChatSessionResponse> merge_chat_sessions(chat::MergeSessionsRequest request) const;
  Task<chat::ChatResponse> chat_message(std::string chat_id, chat::ChatMessageRequest request) const;
  Task<chat::GetMessagesResponse> get_chat_session_messages(std::string chat_id, std::optional<std::uint64_t> limit,
                                                            std::optional<std::uint64_t> skip,
                                                            std::optional<std::string> sort) const;
  Task<Record> get_chat_message(std::string chat_id, std::string message_id) const;
  Task<Record> update_chat_message(std::string chat_id, std::string message_id, std::string content) const;
  Task<Unit> delete_chat_message(std::string chat_id, std::string message_id) const;
  Task<chat::ChatResponse> regenerate_chat_message(std::string chat_id, std::string message_id) const;
  Task<Record> toggle_forgotten_message(std::string chat_id, std::string message_id, bool forgotten) const;
  // Folds the older messages into one summary; keep_recent absent lets the
  // server keep its own default number of recent messages.
  Task<chat::CompactChatResponse> compact_chat(std::string chat_id, std::optional<std::uint64_t> keep_recent) const;

  // Subscribes to a collection's changes over Server-Sent Events, on a
  // connection of its own with no time-out, no retry and no token refresh.
  // Once the server accepts (any 2xx), a detached reader feeds "mutation"
  // events into the returned channel (waiting for room) and applies
  // "schema_changed" events to the schema cache; events whose data does not
  // read as their record are skipped. It ends, closing the channel, when the
  // body ends or fails, when an event outgrows sse::kMaxEventBytes (logged at
  // debug level), or when it finds the receiver gone.
  Task<NotificationChannel> subscribe_sse(std::string collection, std::optional<std::string> filter_field,
                                          std::optional<std::string> filter_value) const;

  // ---- Chat streams, tools, models, completions, embeddings ----
  // Every request here is JSON whatever the client's body format. An empty,
  // "." or ".." chat id or provider name is refused (Error::InvalidUrl)
  // before anything is sent: each would address another route.

  // The events of one streamed chat answer, in the server's order; at most
  // one End or Error, and it is the last. The reader closes the channel when
  // it ends, so the receiver (websocket::StreamReceiver::adopt) drains what is
  // queued and then sees the end; a receiver dropped shows the reader a
  // closed channel at its next send, and it stops there.
  using ChatEventChannel = net::Channel<chat::ChatStreamEvent>;
  static constexpr std::size_t kChatStreamCapacity = 128;
  // Token texts of a completion stream, for a caller that shows them as they come.
  using TokenChannel = net::Channel<std::string>;
  static constexpr std::size_t kProgressCapacity = 64;

  // POST /api/chat/{chat_id}/messages/stream, sent once: the token as cached
  // (no refresh), no retry loop. Any status outside 2xx is Error::Api with
  // the status and the body text. Otherwise a detached reader on this
  // context turns the body into events: a read failure (the client's total
  // time-out included) or a line longer than sse::kMaxEventBytes becomes an
  // Error event; a body that ends without End or Error just ends.
  Task<ChatEventChannel> chat_message_stream(std::string chat_id, chat::ChatMessageRequest request) const;

  // Tool results and keepalives: any 2xx is done (body unread), 401 is an
  // expired token (one refresh, one more request), anything else
  // Error::Api "tool-result submit failed: {}" / "tool keepalive failed: {}"
  // with at most 512 bytes of the answer; never retried otherwise.
  Task<Unit> submit_chat_tool_result(std::string chat_id, std::string call_id, bool success,
                                     std::optional<json::Value> result, std::optional<std::string> error) const;
  Task<Unit> submit_chat_tool_keepalive(std::string chat_id, std::string call_id) const;
  // Runs one of the server's tools. The reply's "result" (null when missing)
  // when it says "success": true, Error::ToolExecution otherwise; nothing
  // when the server has no such endpoint (404 or 405).
  Task<std::optional<json::Value>> execute_tool(std::string tool_name, json::Value params,
                                                std::optional<std::string> chat_id) const;
  // The server's built-in tool definitions, as sent.
  Task<std::vector<json::Value>> get_chat_tools() const;

  Task<chat::Models> get_chat_models() const;
  // The model names of one provider.
  Task<std::vector<std::string>> get_chat_model(std::string provider_name) const;

  // One completion, answered whole; retried and refreshed like any read.
  Task<chat::RawCompletionResponse> raw_completion(chat::RawCompletionRequest request) const;
  // The streamed forms: one request (no retry, no refresh: any status outside
  // 2xx is Error::Api with the status and the body text). The events fold
  // into one answer: an "error" event gives Error::Api 500 with its text,
  // else the last "content" and the tokens after it, else the tokens; a
  // stream with none of them is Error::Api 500 "SSE stream ended without a
  // done event". A read failure (total time-out included) or a line longer
  // than sse::kMaxEventBytes is Error::Http.
  Task<chat::RawCompletionResponse> raw_completion_stream(chat::RawCompletionRequest request) const;
  // As above, read as it arrives: each token text is also sent into
  // `tokens`, in order, waiting for room (a closed channel drops it and
  // reading goes on). `tokens` is closed when this returns, on every path,
  // also when the call is cancelled: a caller that runs this as a task of its
  // own drains the channel to its end, then takes the result, and so sees
  // every token before it; cancelling the task stops the reading at once.
  Task<chat::RawCompletionResponse> raw_completion_stream_with_progress(chat::RawCompletionRequest request,
                                                                        TokenChannel tokens) const;

  // POST /api/embed: 2xx is read as the answer (Error::Serialization when it
  // is not one); 401 refreshes the token once and 429 is retried and then
  // Error::RateLimit, as on every route; anything else is Error::Api with the
  // status and the body text. embed gives the first vector, or
  // Error::Api 500 "No embedding returned"; embed_batch every vector.
  Task<std::vector<double>> embed(std::string text, std::string model) const;
  Task<std::vector<std::vector<double>>> embed_batch(std::vector<std::string> texts, std::string model) const;

  // Health: no token, no retry; never fails.
  boost::asio::awaitable<health::HealthStatus> health_status() const;
  Task<Unit> health() const;

 private:
  template <class T>
  boost::asio::awaitable<Result<T>> perform(Endpoint endpoint) const;
  // The stored-function operations: one JSON request (through the retry loop
  // when the endpoint's answer is retried) whose answer `read` judges, and
  // the reads among them.
  template <class T, class Read>
  boost::asio::awaitable<Result<T>> run_function_op(Endpoint endpoint, Read read) const;
  template <class T>
  boost::asio::awaitable<Result<T>> fetch_functions(Endpoint endpoint) const;
  // A save of either family; `what` names it in the refusal message.
  boost::asio::awaitable<Result<std::string>> save_as(functions::UserFunction function, std::string_view what) const;

  friend struct ClientBuilder;
  Client(std::string base_url, std::shared_ptr<http::HttpClient> http, std::shared_ptr<auth::AuthManager> auth,
         std::shared_ptr<schema_cache::SchemaCache> cache)
      : base_url_(std::move(base_url)), http_(std::move(http)), auth_(std::move(auth)), schema_cache_(std::move(cache)) {}

  std::string base_url_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<schema_cache::SchemaCache> schema_cache_;
};

template <class T, class Attempt>
boost::asio::awaitable<Result<T>> Client::execute_with_token_refresh(Attempt attempt) const {
  auto token = co_await auth_->get_token();
  if (!token) co_return error::fail(std::move(token.error()));
  Result<T> first = co_await attempt(*token);
  if (first || first.error().kind() != error::ErrorKind::TokenExpired) co_return first;
  utils::log(utils::LogLevel::Debug, utils::kLogClient, "Token expired, refreshing and retrying...");
  auto fresh = co_await auth_->refresh_token();
  if (!fresh) co_return error::fail(std::move(fresh.error()));
  co_return co_await attempt(*fresh);
}


// Goals and their steps, goal templates, tasks, agents and schedules. Their
// bodies and replies are free-form JSON that the client neither builds nor
// checks, so each operation is only a route: one row of the table in
// goals.cpp, keyed by this list (in that table's order).
enum class GoalOp : std::uint8_t {
  GoalCreate, GoalList, GoalSearch, GoalGet, GoalUpdate, GoalDelete, GoalComplete, GoalApprove, GoalReject,
  GoalStepStart, GoalStepComplete, GoalStepFail,
  GoalTemplateCreate, GoalTemplateList, GoalTemplateGet, GoalTemplateUpdate, GoalTemplateDelete,
  TaskCreate, TaskList, TaskDue, TaskGet, TaskUpdate, TaskDelete, TaskStart, TaskPause, TaskResume, TaskSucceed,
  TaskFail,
  AgentCreate, AgentList, AgentGet, AgentGetByName, AgentsByDeployment, AgentUpdate, AgentDelete,
  CreateSchedule, ListSchedules, GetSchedule, UpdateSchedule, DeleteSchedule, PauseSchedule, ResumeSchedule,
};
inline constexpr std::size_t kGoalOpCount = static_cast<std::size_t>(GoalOp::ResumeSchedule) + 1;

// What an operation is given; each route reads only what it names.
struct GoalArgs {
  // The id, name or deployment id that is the route's one variable segment,
  // or the value of its query pair (goal search text, the time of due tasks).
  std::string text;
  std::uint64_t step_index = 0;
  json::Value data;  // sent as the body by the routes that take the caller's data
};

// The operation as the Python method is named ("goal_step_complete").
std::string_view goal_op_name(GoalOp op);

// One request (no retry loop: none of these is repeated behind the caller's
// back), and after an expired token one refresh and one more request. The
// reply is any JSON value, exactly as sent; a delete answers null whatever
// the server's body. An empty, "." or ".." segment is refused before
// anything is sent (Error::InvalidUrl).
Task<json::Value> goal_request(const Client& client, GoalOp op, GoalArgs args);

}  // namespace marlune::client
