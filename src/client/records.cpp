// Record reads, writes, deletion and trash restore.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

constexpr std::string_view kFind = "/api/find/";
constexpr std::string_view kInsert = "/api/insert/";
constexpr std::string_view kUpdate = "/api/update/";
constexpr std::string_view kDelete = "/api/delete/";
constexpr std::string_view kTrash = "/api/trash/";

std::string join_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined.push_back(',');
    joined += name;
  }
  return joined;
}

Endpoint find_endpoint(const http::HttpClient& http, std::string collection, const types::Query& query) {
  Endpoint e{http::Method::Post, {"find", std::move(collection)}};
  e.path_key = kFind;
  e.body = http.serialize(kFind, query);
  return e;
}

}  // namespace

Task<Record> Client::find_by_id(std::string collection, std::string id, std::optional<bool> bypass_ripple) const {
  Endpoint e{http::Method::Get, {"find", std::move(collection), std::move(id)}};
  e.path_key = kFind;
  add_flag(e, "bypass_ripple", bypass_ripple);
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::find_by_id_in_transaction(std::string collection, std::string id, std::string transaction_id,
                                               std::optional<bool> bypass_ripple) const {
  Endpoint e{http::Method::Get, {"find", std::move(collection), std::move(id)}};
  e.path_key = kFind;
  e.query.emplace_back("transaction_id", std::move(transaction_id));
  add_flag(e, "bypass_ripple", bypass_ripple);
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::find_by_id_with_projection(std::string collection, std::string id,
                                                std::optional<std::vector<std::string>> select_fields,
                                                std::optional<std::vector<std::string>> exclude_fields) const {
  Endpoint e{http::Method::Get, {"find", std::move(collection), std::move(id)}};
  e.path_key = kFind;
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
  Endpoint e = find_endpoint(*http_, std::move(collection), query);
  if (transaction_id) e.query.emplace_back("transaction_id", std::move(*transaction_id));
  add_flag(e, "bypass_ripple", bypass_ripple);
  co_return co_await perform<RawJson>(std::move(e));
}

Task<std::uint64_t> Client::count_documents(std::string collection) const {
  types::Query query;
  query.select_fields = std::vector<std::string>{"_id"};
  auto records = co_await find(std::move(collection), std::move(query), std::nullopt);
  if (!records) co_return error::fail(std::move(records.error()));
  co_return records->size();
}

Task<Records> Client::find_all(std::string collection, std::uint64_t limit) const {
  types::Query query;
  query.limit = limit;
  query.select_fields = std::vector<std::string>{};
  query.exclude_fields = std::vector<std::string>{};
  co_return co_await find(std::move(collection), std::move(query), std::nullopt);
}

Task<Record> Client::insert(std::string collection, Record record,
                            std::optional<options::InsertOptions> options) const {
  if (options && options->ttl) record.insert_or_assign("ttl", types::FieldType::string(*options->ttl));
  Endpoint e{http::Method::Post, {"insert", std::move(collection)}};
  e.path_key = kInsert;
  if (options) {
    add_flag(e, "bypass_ripple", options->bypass_ripple);
    add_text(e, "transaction_id", options->transaction_id);
    add_flag(e, "bypass_cache", options->bypass_cache);
  }
  e.body = http_->serialize(kInsert, record);
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::update(std::string collection, std::string id, Record record,
                            std::optional<options::UpdateOptions> options) const {
  Endpoint e{http::Method::Put, {"update", std::move(collection), std::move(id)}};
  e.path_key = kUpdate;
  if (options) {
    add_flag(e, "bypass_ripple", options->bypass_ripple);
    add_text(e, "transaction_id", options->transaction_id);
    add_flag(e, "bypass_cache", options->bypass_cache);
  }
  e.body = http_->serialize(kUpdate, record);
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::update_with_action(std::string collection, std::string id, std::string action,
                                        std::string field, types::FieldType value) const {
  Endpoint e{http::Method::Put, {"update", std::move(collection), std::move(id), "action", std::move(action)}};
  e.path_key = kUpdate;
  e.body = http_->serialize(kUpdate, UpdateWithActionBody{std::move(field), std::move(value)});
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::update_with_action_sequence(std::string collection, std::string id,
                                                 ActionSequence actions) const {
  Endpoint e{http::Method::Put, {"update", "sequence", std::move(collection), std::move(id)}};
  e.path_key = kUpdate;
  e.body = http_->serialize(kUpdate, actions);
  co_return co_await perform<Record>(std::move(e));
}

Task<Unit> Client::delete_record(std::string collection, std::string id, std::optional<bool> bypass_ripple) const {
  co_return co_await delete_with_options(std::move(collection), std::move(id), bypass_ripple, std::nullopt);
}

Task<Unit> Client::delete_with_options(std::string collection, std::string id, std::optional<bool> bypass_ripple,
                                       std::optional<std::string> transaction_id) const {
  Endpoint e{http::Method::Delete, {"delete", std::move(collection), std::move(id)}};
  e.path_key = kDelete;
  add_flag(e, "bypass_ripple", bypass_ripple);
  add_text(e, "transaction_id", transaction_id);
  // The deleted record is decoded (a malformed answer is an error) and dropped.
  auto deleted = co_await perform<Record>(std::move(e));
  if (!deleted) co_return error::fail(std::move(deleted.error()));
  co_return Unit{};
}

Task<bool> Client::restore_deleted(std::string collection, std::string id) const {
  Endpoint e{http::Method::Post, {"trash", std::move(collection), std::move(id)}};
  e.path_key = kTrash;
  e.headers = http::HeaderMode::AuthOnly;
  auto answer = co_await perform<json::Value>(std::move(e));
  if (!answer) co_return error::fail(std::move(answer.error()));
  const json::Value* restored = answer->is_object() ? answer->as_object().find("restored") : nullptr;
  co_return restored && restored->is_bool() && restored->as_bool();
}

}  // namespace marlune::client
