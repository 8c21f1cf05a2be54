// Collections and schemas; JSON only, whatever the client's body format.
#include <algorithm>

#include "client/operation.hpp"

namespace marlune::client {
namespace {

// Builds the route for one collection from the path segments "collections" and the collection
// name; used by the get, create and delete methods.
Endpoint collection_endpoint(http::Method method, std::string collection) {
  return endpoint(method, {"collections", std::move(collection)}, Answer::Json);
}

// Only list_user_collections passes true; list_collections passes false, so its listing keeps
// internal collections.
Endpoint list_endpoint(bool exclude_internal) {
  Endpoint e = endpoint(http::Method::Get, "/api/collections", Answer::Json);
  // The flag is sent only when set. With false, no query parameter goes out and the server's
  // default listing applies.
  if (exclude_internal) e.query.emplace_back("exclude_internal", "true");
  return e;
}

}  // namespace

Task<std::vector<std::string>> Client::list_collections() const {
  auto answer = co_await perform<CollectionsResponse>(list_endpoint(false));
  // Any transport or decode failure is handed on unchanged, so callers see the same error kinds
  // that perform produces.
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return std::move(answer->collections);
}

Task<std::vector<std::string>> Client::list_user_collections() const {
  auto answer = co_await perform<CollectionsResponse>(list_endpoint(true));
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return std::move(answer->collections);
}

Task<bool> Client::collection_exists(std::string collection) const {
  // Decided from the full listing (internal collections included): no route
  // answers for one collection without side effects. Names compare exactly.
  auto names = co_await list_collections();
  if (!names) co_return error::fail(std::move(names.error()));
  co_return std::ranges::find(*names, collection) != names->end();
}

Task<schema::CollectionMetadata> Client::get_collection(std::string collection) const {
  // Both the decoded metadata and any failure pass straight through from perform.
  co_return co_await perform<schema::CollectionMetadata>(collection_endpoint(http::Method::Get, std::move(collection)));
}

Task<Unit> Client::create_collection(std::string collection, schema::Schema schema) const {
  Endpoint e = collection_endpoint(http::Method::Post, std::move(collection));
  // The schema is encoded as the request body before the request goes out; the endpoint was built
  // with its method and path first.
  set_body(e, *http_, schema);
  // The decoded reply is dropped. Only whether the call succeeded reaches the caller.
  co_return co_await discard(perform<json::Value>(std::move(e)));
}

Task<Unit> Client::delete_collection(std::string collection) const {
  co_return co_await discard(perform<json::Value>(collection_endpoint(http::Method::Delete, std::move(collection))));
}

Task<std::uint64_t> Client::restore_collection(std::string collection) const {
  // Restoring posts to the "trash" route, not the "collections" one.
  Endpoint e = endpoint(http::Method::Post, {"trash", std::move(collection)}, Answer::Bare);
  auto answer = co_await perform<json::Value>(std::move(e));
  if (!answer) co_return error::fail(std::move(answer.error()));
  // A count that is absent or no unsigned integer reads as nothing restored.
  co_return read_lenient_answer<RestoreCollectionAnswer>(*answer).records_restored.value.value_or(0);
}

Task<schema::Schema> Client::get_schema(std::string collection) const {
  // Schemas have their own route, apart from the collection metadata that get_collection reads.
  Endpoint e = endpoint(http::Method::Get, {"schemas", std::move(collection)}, Answer::Json);
  co_return co_await perform<schema::Schema>(std::move(e));
}

}  // namespace marlune::client
