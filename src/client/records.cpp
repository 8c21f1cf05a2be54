// Record reads, writes, deletion and trash restore.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

// These go as the last argument of endpoint; insert_writes_msgpack hands kInsert to the HTTP
// client's msgpack_for, so the insert path is the key that choice is made on.
constexpr std::string_view kFind = "/api/find/";
constexpr std::string_view kInsert = "/api/insert/";
constexpr std::string_view kUpdate = "/api/update/";
constexpr std::string_view kDelete = "/api/delete/";

// Joins names with commas and nothing else: {"a", "b"} gives "a,b"; callers leave out empty lists
// before calling.
std::string join_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined.push_back(',');
    joined += name;
  }
  return joined;
}

// The query travels as a POST body encoded by set_body with the HTTP client; the answer kind
// defaults to Record, and find_text asks for RecordText instead.
Endpoint find_endpoint(const http::HttpClient& http, std::string collection, const types::Query& query,
                       Answer answer = Answer::Record) {
  Endpoint e = endpoint(http::Method::Post, {"find", std::move(collection)}, answer, kFind);
  set_body(e, http, query);
  return e;
}

// A GET with no body: collection and id become path segments, so flags and transaction ids can
// only go in the query string.
Endpoint by_id(std::string collection, std::string id) {
  return endpoint(http::Method::Get, {"find", std::move(collection), std::move(id)}, Answer::Record, kFind);
}

}  // namespace

Task<Record> Client::find_by_id(std::string collection, std::string id, std::optional<bool> bypass_ripple) const {
  Endpoint e = by_id(std::move(collection), std::move(id));
  add_flag(e, "bypass_ripple", bypass_ripple);
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::find_by_id_in_transaction(std::string collection, std::string id, std::string transaction_id,
                                               std::optional<bool> bypass_ripple) const {
  Endpoint e = by_id(std::move(collection), std::move(id));
  // The same request as find_by_id, with the transaction id added as a query parameter ahead of
  // the ripple flag.
  e.query.emplace_back("transaction_id", std::move(transaction_id));
  add_flag(e, "bypass_ripple", bypass_ripple);
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::find_by_id_with_projection(std::string collection, std::string id,
                                                std::optional<std::vector<std::string>> select_fields,
                                                std::optional<std::vector<std::string>> exclude_fields) const {
  Endpoint e = by_id(std::move(collection), std::move(id));
  // An empty list is treated like an absent one, so no empty parameter reaches the server.
  if (select_fields && !select_fields->empty()) e.query.emplace_back("select_fields", join_names(*select_fields));
  if (exclude_fields && !exclude_fields->empty()) e.query.emplace_back("exclude_fields", join_names(*exclude_fields));
  co_return co_await perform<Record>(std::move(e));
}

Task<Records> Client::find(std::string collection, types::Query query, std::optional<bool> bypass_ripple) const {
  Endpoint e = find_endpoint(*http_, std::move(collection), query);
  add_flag(e, "bypass_ripple", bypass_ripple);
  co_return co_await perform<Records>(std::move(e));
}

Task<Records> Client::find_in_transaction(std::string collection, types::Query query, std::string transaction_id,
                                          std::optional<bool> bypass_ripple) const {
  Endpoint e = find_endpoint(*http_, std::move(collection), query);
  e.query.emplace_back("transaction_id", std::move(transaction_id));
  add_flag(e, "bypass_ripple", bypass_ripple);
  co_return co_await perform<Records>(std::move(e));
}

Task<RawJson> Client::find_text(std::string collection, types::Query query, std::optional<bool> bypass_ripple,
                                std::optional<std::string> transaction_id) const {
  Endpoint e = find_endpoint(*http_, std::move(collection), query, Answer::RecordText);
  if (transaction_id) e.query.emplace_back("transaction_id", std::move(*transaction_id));
  add_flag(e, "bypass_ripple", bypass_ripple);
  co_return co_await perform<RawJson>(std::move(e));
}

// Counts on the client: every matching record is fetched with only "_id" selected and the list
// length returned; this query sets no limit of its own.
Task<std::uint64_t> Client::count_documents(std::string collection) const {
  types::Query query;
  query.select_fields = std::vector<std::string>{"_id"};
  auto records = co_await find(std::move(collection), std::move(query), std::nullopt);
  // A failed find is passed on as the error, never as a count of zero.
  if (!records) co_return error::fail(std::move(records.error()));
  co_return records->size();
}

// Both projections are set to empty lists rather than left unset; the limit is passed through as
// given.
Task<Records> Client::find_all(std::string collection, std::uint64_t limit) const {
  types::Query query;
  query.limit = limit;
  query.select_fields = std::vector<std::string>{};
  query.exclude_fields = std::vector<std::string>{};
  co_return co_await find(std::move(collection), std::move(query), std::nullopt);
}

namespace {

// ttl is not a query parameter: insert writes it into the record, and insert_encoded, whose body
// is already encoded, sends no ttl at all.
Endpoint insert_endpoint(std::string collection, const std::optional<options::InsertOptions>& options) {
  Endpoint e = endpoint(http::Method::Post, {"insert", std::move(collection)}, Answer::Record, kInsert);
  if (options) {
    add_flag(e, "bypass_ripple", options->bypass_ripple);
    add_text(e, "transaction_id", options->transaction_id);
    add_flag(e, "bypass_cache", options->bypass_cache);
  }
  return e;
}

}  // namespace

Task<Record> Client::insert(std::string collection, Record record,
                            std::optional<options::InsertOptions> options) const {
  // insert_or_assign replaces any "ttl" the record already held, always as a string such as "30s".
  if (options && options->ttl) record.insert_or_assign("ttl", types::FieldType::string(*options->ttl));
  Endpoint e = insert_endpoint(std::move(collection), options);
  set_body(e, *http_, record);
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::insert_encoded(std::string collection, std::string body,
                                    std::optional<options::InsertOptions> options) const {
  Endpoint e = insert_endpoint(std::move(collection), options);
  // The body is sent byte for byte; the caller encodes it and can ask insert_writes_msgpack
  // whether the insert path is set for MessagePack.
  e.body = Result<std::string>(std::move(body));
  co_return co_await perform<Record>(std::move(e));
}

bool Client::insert_writes_msgpack() const noexcept { return http_->msgpack_for(kInsert); }

Task<Record> Client::update(std::string collection, std::string id, Record record,
                            std::optional<options::UpdateOptions> options) const {
  // The id is a path segment and the whole record is the body, encoded by set_body as on the
  // insert path.
  Endpoint e = endpoint(http::Method::Put, {"update", std::move(collection), std::move(id)}, Answer::Record, kUpdate);
  if (options) {
    add_flag(e, "bypass_ripple", options->bypass_ripple);
    add_text(e, "transaction_id", options->transaction_id);
    add_flag(e, "bypass_cache", options->bypass_cache);
  }
  set_body(e, *http_, record);
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::update_with_action(std::string collection, std::string id, std::string action,
                                        std::string field, types::FieldType value) const {
  // The action name is a path segment after a fixed "action" segment; the body names one field and
  // its new value.
  Endpoint e = endpoint(http::Method::Put, {"update", std::move(collection), std::move(id), "action", std::move(action)},
                        Answer::Record, kUpdate);
  set_body(e, *http_, UpdateWithActionBody{std::move(field), std::move(value)});
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::update_with_action_sequence(std::string collection, std::string id,
                                                 ActionSequence actions) const {
  // Here the fixed "sequence" segment comes before the collection, unlike the single-action path,
  // and the whole action list is the body.
  Endpoint e =
      endpoint(http::Method::Put, {"update", "sequence", std::move(collection), std::move(id)}, Answer::Record, kUpdate);
  set_body(e, *http_, actions);
  co_return co_await perform<Record>(std::move(e));
}

Task<Unit> Client::delete_record(std::string collection, std::string id, std::optional<bool> bypass_ripple) const {
  // The same request as delete_with_options with no transaction id.
  co_return co_await delete_with_options(std::move(collection), std::move(id), bypass_ripple, std::nullopt);
}

Task<Unit> Client::delete_with_options(std::string collection, std::string id, std::optional<bool> bypass_ripple,
                                       std::optional<std::string> transaction_id) const {
  Endpoint e = endpoint(http::Method::Delete, {"delete", std::move(collection), std::move(id)}, Answer::Record, kDelete);
  add_flag(e, "bypass_ripple", bypass_ripple);
  add_text(e, "transaction_id", transaction_id);
  // The deleted record is decoded (a malformed answer is an error) and dropped.
  co_return co_await discard(perform<Record>(std::move(e)));
}

Task<bool> Client::restore_deleted(std::string collection, std::string id) const {
  // No path constant is passed and the answer is Bare, read as a plain JSON value that
  // read_lenient_answer then interprets.
  Endpoint e = endpoint(http::Method::Post, {"trash", std::move(collection), std::move(id)}, Answer::Bare);
  auto answer = co_await perform<json::Value>(std::move(e));
  if (!answer) co_return error::fail(std::move(answer.error()));
  // Anything but a true "restored" (absent, another type, no object) reads as not restored.
  co_return read_lenient_answer<RestoreRecordAnswer>(*answer).restored.value.value_or(false);
}

}  // namespace marlune::client

namespace marlune::client {

// Tells a missing record from other failures: a NotFound error, or an Api error whose text holds
// "not found" or "404" in any letter case, as "Record Not Found" does; exists and upsert rely on
// it.
bool means_absent(const Error& error) {
  switch (error.kind()) {
    case error::ErrorKind::NotFound: return true;
    case error::ErrorKind::Api: {
      std::string text = error.to_string();
      // ASCII folding suffices: the only non-ASCII character whose lower case
      // is an ASCII letter is the Kelvin sign, and "not found" has no k.
      for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return text.find("not found") != std::string::npos || text.find("404") != std::string::npos;
    }
    default: return false;
  }
}

// A supplied query is used as it is and limit is then ignored; only without one is a fresh query
// built carrying limit.
types::Query find_query(std::optional<types::Query> query, std::optional<std::uint64_t> limit) {
  if (query) return std::move(*query);
  types::Query made;
  made.limit = limit;
  return made;
}

// Builds the filter {"type": "Condition", "content": {"field": f, "operator": "Eq", "value": v}}
// with limit 1, so at most one record comes back.
types::Query equals_query(std::string field, json::Value value) {
  json::Object condition;
  condition.insert("field", json::Value(std::move(field)));
  condition.insert("operator", json::Value("Eq"));
  condition.insert("value", std::move(value));
  json::Object filter;
  filter.insert("type", json::Value("Condition"));
  filter.insert("content", json::Value(std::move(condition)));
  types::Query query;
  query.filter = json::Value(std::move(filter));
  query.limit = 1;
  return query;
}

// Pages count from 1: page 3 with size 20 skips 2 * 20 = 40 records, pages 0 and 1 skip none, and
// a product past 64 bits yields nullopt instead of a wrapped skip.
std::optional<types::Query> page_query(std::uint64_t page, std::uint64_t page_size) {
  std::uint64_t skip = 0;
  if (page > 1 && __builtin_mul_overflow(page - 1, page_size, &skip)) return std::nullopt;
  types::Query query;
  query.limit = page_size;
  query.skip = skip;
  return query;
}

Task<std::optional<Record>> Client::find_one(std::string collection, std::string field, json::Value value) const {
  auto found = co_await find(std::move(collection), equals_query(std::move(field), std::move(value)), std::nullopt);
  if (!found) co_return error::fail(std::move(found.error()));
  // No match is an empty optional, not an error.
  if (found->empty()) co_return std::optional<Record>{};
  co_return std::move(found->front());
}

Task<bool> Client::exists(std::string collection, std::string id) const {
  auto found = co_await find_by_id(std::move(collection), std::move(id), std::nullopt);
  if (found) co_return true;
  // Only a miss turns into false; any other failure is returned as the error.
  if (means_absent(found.error())) co_return false;
  co_return error::fail(std::move(found.error()));
}

boost::asio::awaitable<Upserted> Client::upsert(std::string collection, std::string id, Record record,
                                                std::optional<bool> bypass_ripple) const {
  std::optional<options::UpdateOptions> update_options;
  std::optional<options::InsertOptions> insert_options;
  // Options are built only when a ripple flag was given, so otherwise update and insert get no
  // options at all.
  if (bypass_ripple) {
    update_options.emplace();
    update_options->bypass_ripple = bypass_ripple;
    insert_options.emplace();
    insert_options->bypass_ripple = bypass_ripple;
  }
  // The outcome is filled member by member: g++ 12 miscompiles aggregates
  // built in a co_return or around an await.
  Upserted outcome;
  // collection, id and record are copied, not moved, because the insert below may still need them.
  outcome.record = co_await update(collection, id, record, std::move(update_options));
  // A successful update, or a failure other than a miss, ends the upsert with that result.
  if (outcome.record || !means_absent(outcome.record.error())) co_return outcome;
  // The new record gets the id it was asked for: inserted under a fresh id, a
  // second upsert of the same id would miss it again and insert a duplicate.
  // An id the caller wrote into the record is theirs to keep.
  if (!record.contains("id")) record.insert_or_assign("id", types::FieldType::string(std::move(id)));
  // From here the step reads Insert, and an insert failure comes back in outcome.record.
  outcome.step = UpsertStep::Insert;
  outcome.record = co_await insert(std::move(collection), std::move(record), std::move(insert_options));
  co_return outcome;
}

}  // namespace marlune::client
