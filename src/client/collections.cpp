// Collections and schemas; JSON only, whatever the client's body format.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

Endpoint collection_endpoint(http::Method method, std::string collection) {
  Endpoint e{method, {"collections", std::move(collection)}};
  e.headers = http::HeaderMode::AcceptJson;
  e.decode = Decode::Json;
  return e;
}

Endpoint list_endpoint(bool exclude_internal) {
  Endpoint e{http::Method::Get};
  e.absolute = "/api/collections";
  e.headers = http::HeaderMode::AcceptJson;
  e.decode = Decode::Json;
  if (exclude_internal) e.query.emplace_back("exclude_internal", "true");
  return e;
}

}  // namespace

Task<std::vector<std::string>> Client::list_collections() const {
  auto answer = co_await perform<CollectionsResponse>(list_endpoint(false));
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return std::move(answer->collections);
}

Task<std::vector<std::string>> Client::list_user_collections() const {
  auto answer = co_await perform<CollectionsResponse>(list_endpoint(true));
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return std::move(answer->collections);
}

Task<schema::CollectionMetadata> Client::get_collection(std::string collection) const {
  co_return co_await perform<schema::CollectionMetadata>(collection_endpoint(http::Method::Get, std::move(collection)));
}

Task<Unit> Client::create_collection(std::string collection, schema::Schema schema) const {
  Endpoint e = collection_endpoint(http::Method::Post, std::move(collection));
  e.body = codec::to_json(schema);
  auto answer = co_await perform<json::Value>(std::move(e));
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return Unit{};
}

Task<Unit> Client::delete_collection(std::string collection) const {
  auto answer = co_await perform<json::Value>(collection_endpoint(http::Method::Delete, std::move(collection)));
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return Unit{};
}

Task<std::uint64_t> Client::restore_collection(std::string collection) const {
  Endpoint e{http::Method::Post, {"trash", std::move(collection)}};
  e.path_key = "/api/trash/";
  e.headers = http::HeaderMode::AuthOnly;
  auto answer = co_await perform<json::Value>(std::move(e));
  if (!answer) co_return error::fail(std::move(answer.error()));
  const json::Value* count = answer->is_object() ? answer->as_object().find("records_restored") : nullptr;
  co_return count && count->is_u64() ? count->as_u64() : 0;
}

Task<schema::Schema> Client::get_schema(std::string collection) const {
  Endpoint e{http::Method::Get, {"schemas", std::move(collection)}};
  e.headers = http::HeaderMode::AcceptJson;
  e.decode = Decode::Json;
  co_return co_await perform<schema::Schema>(std::move(e));
}

}  // namespace marlune::client
