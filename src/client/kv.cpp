// The key-value store under /api/kv/; JSON only.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

// Each segment is percent-encoded on its own, so a key containing "/" stays one segment; Json
// answers accept any 2xx as JSON and are retried.
Endpoint kv_endpoint(http::Method method, std::vector<std::string> segments) {
  return endpoint(method, std::move(segments), Answer::Json);
}

// BareOnce: authorization headers only, one request with no retry loop, and only 200 or 201
// decoded as JSON.
Endpoint link_endpoint(http::Method method, std::vector<std::string> segments) {
  return endpoint(method, std::move(segments), Answer::BareOnce);
}

}  // namespace

// Example: add("a", r, 60) then add("b", r, 60) succeeds; a following add("c", r, nullopt) is
// refused and leaves keys, values and ttl unchanged.
Result<void> KvBatch::add(std::string key, Record value, std::optional<std::int64_t> ttl) {
  // The server takes one TTL for the whole batch. Entries that ask for
  // different TTLs (or some for one and some for none) are refused: applying
  // one entry's TTL to the others would make keys meant to last expire, or
  // the reverse.
  if (!keys.empty() && ttl != this->ttl) return error::fail(Error::validation(std::string(kMixedTtl)));
  // The first entry fixes the batch's TTL, including none; each accepted add pushes to keys and
  // values together, so they stay the same length.
  if (keys.empty()) this->ttl = ttl;
  keys.push_back(std::move(key));
  values.push_back(std::move(value));
  return {};
}

// Runs through perform, so an expired token is refreshed and 429/503 answers are retried; the key
// follows the fixed "kv/get" segments.
Task<std::optional<json::Value>> Client::kv_get(std::string key) const {
  Endpoint e = kv_endpoint(http::Method::Get, {"kv", "get", std::move(key)});
  auto answer = co_await perform<KvGetResponse>(std::move(e));
  // A missing key is no value, not an error.
  if (!answer && answer.error().kind() == error::ErrorKind::NotFound) co_return std::optional<json::Value>{};
  // Any failure other than NotFound is passed through unchanged.
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return std::move(answer->value);
}

Task<Unit> Client::kv_set(std::string key, json::Value value, std::optional<std::string> ttl) const {
  // A value nested past the limit would be stored but could never be read
  // back: refused before anything is sent, with the text its reading gives.
  if (json::deeper_than(value, codec::kMaxValueDepth))
    co_return error::fail(Error::serialization("recursion limit exceeded"));
  Endpoint e = kv_endpoint(http::Method::Post, {"kv", "set", std::move(key)});
  // The answer is Json rather than a record family, so set_body encodes JSON; an encoding error
  // stays in the endpoint and is reported by the attempt before anything is sent.
  set_body(e, *http_, KvSetRequest{std::move(value), std::move(ttl)});
  // The reply must still decode as JSON before it is dropped, so a 2xx with a body that is not
  // JSON fails.
  co_return co_await discard(perform<json::Value>(std::move(e)));
}

Task<Unit> Client::kv_delete(std::string key) const {
  Endpoint e = kv_endpoint(http::Method::Delete, {"kv", "delete", std::move(key)});
  co_return co_await discard(perform<json::Value>(std::move(e)));
}

// Built on kv_get: a missing key gives false rather than an error, and the whole value is fetched
// just to test for it.
Task<bool> Client::kv_exists(std::string key) const {
  auto value = co_await kv_get(std::move(key));
  if (!value) co_return error::fail(std::move(value.error()));
  co_return value->has_value();
}

// pattern and include_expired travel in the JSON body, not the query.
Task<std::vector<json::Value>> Client::kv_find(std::optional<std::string> pattern, bool include_expired) const {
  Endpoint e = endpoint(http::Method::Post, "/api/kv/find", Answer::Json);
  set_body(e, *http_, KvFindRequest{std::move(pattern), include_expired});
  co_return co_await perform<std::vector<json::Value>>(std::move(e));
}

Task<Unit> Client::kv_clear() const {
  co_return co_await discard(perform<json::Value>(endpoint(http::Method::Delete, "/api/kv/clear", Answer::Json)));
}

Task<Records> Client::kv_batch_get(std::vector<std::string> keys) const {
  Endpoint e = endpoint(http::Method::Post, "/api/kv/batch/get", Answer::Json);
  set_body(e, *http_, KvKeysRequest{std::move(keys)});
  co_return co_await perform<Records>(std::move(e));
}

// keys and values go out as the two arrays given; KvBatch::add is what keeps them in step and
// their TTL single.
Task<KeyFlags> Client::kv_batch_set(std::vector<std::string> keys, Records values,
                                    std::optional<std::int64_t> ttl) const {
  Endpoint e = endpoint(http::Method::Post, "/api/kv/batch/set", Answer::Json);
  set_body(e, *http_, KvBatchSetRequest{std::move(keys), std::move(values), ttl});
  co_return co_await perform<KeyFlags>(std::move(e));
}

// The batch is consumed; its ttl is the one set by its first entry.
Task<KeyFlags> Client::kv_batch_set(KvBatch batch) const {
  co_return co_await kv_batch_set(std::move(batch.keys), std::move(batch.values), batch.ttl);
}

Task<KeyFlags> Client::kv_batch_delete(std::vector<std::string> keys) const {
  Endpoint e = endpoint(http::Method::Delete, "/api/kv/batch/delete", Answer::Json);
  set_body(e, *http_, KvKeysRequest{std::move(keys)});
  co_return co_await perform<KeyFlags>(std::move(e));
}

// The key sits between the fixed "kv" and "links" segments, still as one encoded segment.
Task<json::Value> Client::kv_get_links(std::string key) const {
  Endpoint e = link_endpoint(http::Method::Get, {"kv", std::move(key), "links"});
  co_return co_await perform<json::Value>(std::move(e));
}

Task<json::Value> Client::kv_link(std::string key, std::string collection, std::string document_id) const {
  Endpoint e =
      link_endpoint(http::Method::Post, {"kv", std::move(key), "links", std::move(collection), std::move(document_id)});
  // Key, collection and document id are all in the path, so the body is only an empty JSON object.
  e.body = std::string("{}");
  co_return co_await perform<json::Value>(std::move(e));
}

// Goes through BareOnce, not DeleteOnce, so only 200 or 201 with a JSON body counts as success.
Task<json::Value> Client::kv_unlink(std::string key, std::string collection, std::string document_id) const {
  Endpoint e = link_endpoint(http::Method::Delete,
                             {"kv", std::move(key), "links", std::move(collection), std::move(document_id)});
  co_return co_await perform<json::Value>(std::move(e));
}

}  // namespace marlune::client
