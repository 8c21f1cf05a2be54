// The key-value store under /api/kv/; JSON only.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

Endpoint kv_endpoint(http::Method method, std::vector<std::string> segments) {
  Endpoint e{method, std::move(segments)};
  e.headers = http::HeaderMode::AcceptJson;
  e.decode = Decode::Json;
  return e;
}

Endpoint kv_fixed(http::Method method, std::string_view path) {
  Endpoint e{method};
  e.absolute = path;
  e.headers = http::HeaderMode::AcceptJson;
  e.decode = Decode::Json;
  return e;
}

// Link routes: one request per attempt, Authorization only, decoded by the
// general handler under a key that always means JSON.
Endpoint link_endpoint(http::Method method, std::vector<std::string> segments, std::string_view path_key) {
  Endpoint e{method, std::move(segments)};
  e.headers = http::HeaderMode::AuthOnly;
  e.path_key = path_key;
  e.retry = false;
  return e;
}

template <class T>
Task<Unit> discard(Task<T> task) {
  auto answer = co_await std::move(task);
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return Unit{};
}

}  // namespace

Task<std::optional<json::Value>> Client::kv_get(std::string key) const {
  Endpoint e = kv_endpoint(http::Method::Get, {"kv", "get", std::move(key)});
  auto answer = co_await perform<KvGetResponse>(std::move(e));
  // A missing key is no value, not an error.
  if (!answer && answer.error().kind() == error::ErrorKind::NotFound) co_return std::optional<json::Value>{};
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return std::move(answer->value);
}

Task<Unit> Client::kv_set(std::string key, json::Value value, std::optional<std::string> ttl) const {
  Endpoint e = kv_endpoint(http::Method::Post, {"kv", "set", std::move(key)});
  e.body = codec::to_json(KvSetRequest{std::move(value), std::move(ttl)});
  co_return co_await discard(perform<json::Value>(std::move(e)));
}

Task<Unit> Client::kv_delete(std::string key) const {
  Endpoint e = kv_endpoint(http::Method::Delete, {"kv", "delete", std::move(key)});
  co_return co_await discard(perform<json::Value>(std::move(e)));
}

Task<bool> Client::kv_exists(std::string key) const {
  auto value = co_await kv_get(std::move(key));
  if (!value) co_return error::fail(std::move(value.error()));
  co_return value->has_value();
}

Task<std::vector<json::Value>> Client::kv_find(std::optional<std::string> pattern, bool include_expired) const {
  Endpoint e = kv_fixed(http::Method::Post, "/api/kv/find");
  e.body = codec::to_json(KvFindRequest{std::move(pattern), include_expired});
  co_return co_await perform<std::vector<json::Value>>(std::move(e));
}

Task<Unit> Client::kv_clear() const {
  co_return co_await discard(perform<json::Value>(kv_fixed(http::Method::Delete, "/api/kv/clear")));
}

Task<Records> Client::kv_batch_get(std::vector<std::string> keys) const {
  Endpoint e = kv_fixed(http::Method::Post, "/api/kv/batch/get");
  e.body = codec::to_json(KvKeysRequest{std::move(keys)});
  co_return co_await perform<Records>(std::move(e));
}

Task<KeyFlags> Client::kv_batch_set(std::vector<std::string> keys, Records values,
                                    std::optional<std::int64_t> ttl) const {
  Endpoint e = kv_fixed(http::Method::Post, "/api/kv/batch/set");
  e.body = codec::to_json(KvBatchSetRequest{std::move(keys), std::move(values), ttl});
  co_return co_await perform<KeyFlags>(std::move(e));
}

Task<KeyFlags> Client::kv_batch_delete(std::vector<std::string> keys) const {
  Endpoint e = kv_fixed(http::Method::Delete, "/api/kv/batch/delete");
  e.body = codec::to_json(KvKeysRequest{std::move(keys)});
  co_return co_await perform<KeyFlags>(std::move(e));
}

Task<json::Value> Client::kv_get_links(std::string key) const {
  Endpoint e = link_endpoint(http::Method::Get, {"kv", std::move(key), "links"}, "/api/kv/{key}/links");
  co_return co_await perform<json::Value>(std::move(e));
}

Task<json::Value> Client::kv_link(std::string key, std::string collection, std::string document_id) const {
  Endpoint e = link_endpoint(http::Method::Post, {"kv", std::move(key), "links", std::move(collection), std::move(document_id)},
                             "/api/kv/{key}/links/{collection}/{document_id}");
  e.body = std::string("{}");
  co_return co_await perform<json::Value>(std::move(e));
}

Task<json::Value> Client::kv_unlink(std::string key, std::string collection, std::string document_id) const {
  Endpoint e = link_endpoint(http::Method::Delete,
                             {"kv", std::move(key), "links", std::move(collection), std::move(document_id)},
                             "/api/kv/{key}/links/{collection}/{document_id}");
  co_return co_await perform<json::Value>(std::move(e));
}

}  // namespace marlune::client
