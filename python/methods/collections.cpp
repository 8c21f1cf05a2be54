// Rows of Client's collection and schema methods, with their bodies.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "methods/async_methods.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "codec/io.hpp"
#include "convert/convert.hpp"
#include "methods/outcomes.hpp"
#include "py/methods.hpp"
#include "model/schema.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

// Names of all collections from the core, returned to Python as a list of strings.
Body list_collections(std::string_view context, client::Client client) {
  auto names = co_await client.list_collections();
  if (!names) co_return failed(context, names.error());
  co_return names_result(std::move(*names));
}

// Same shape as list_collections, but the core call leaves out the server's internal collections.
Body list_user_collections(std::string_view context, client::Client client) {
  auto names = co_await client.list_user_collections();
  if (!names) co_return failed(context, names.error());
  co_return names_result(std::move(*names));
}

// The core's boolean reaches Python as True or False through flag_result.
Body collection_exists(std::string_view context, client::Client client, std::string collection) {
  auto found = co_await client.collection_exists(std::move(collection));
  if (!found) co_return failed(context, found.error());
  co_return flag_result(*found);
}

// By the time this coroutine runs, the schema is already a parsed schema::Schema.
Body create_collection_body(std::string_view context, client::Client client, std::string collection,
                            schema::Schema schema) {
  auto done = co_await client.create_collection(std::move(collection), std::move(schema));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// Turns the optional schema dict into a Schema at the call, so a bad dict raises before any
// coroutine or request exists. With no dict, Schema::make_default() is used.
py::Result<Body> create_collection(std::string_view context, client::Client client, std::string collection,
                                   std::optional<Ref> schema_dict) {
  schema::Schema schema = schema::Schema::make_default();
  if (schema_dict) {
    // The dict becomes JSON first; if it has no JSON form the converter's exception is raised as
    // it stands.
    auto value = dict_to_json(schema_dict->get());
    if (!value) return py::raised();
    auto read = codec::from_value<schema::Schema>(*value);
    // A JSON value that does not read as a schema raises ValueError, with text such as "Failed to
    // parse schema: " followed by the codec's message.
    if (!read) return std::unexpected(py::value_error("Failed to parse schema: " + read.error().to_string()));
    schema = std::move(*read);
  }
  // Only a schema that parsed reaches the coroutine.
  return create_collection_body(context, std::move(client), std::move(collection), std::move(schema));
}

// A successful delete gives None.
Body delete_collection(std::string_view context, client::Client client, std::string collection) {
  auto done = co_await client.delete_collection(std::move(collection));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// The core reports how many records came back, and count_result turns that into a Python int.
Body restore_collection(std::string_view context, client::Client client, std::string collection) {
  auto count = co_await client.restore_collection(std::move(collection));
  if (!count) co_return failed(context, count.error());
  co_return count_result(*count);
}

// The metadata is written back to a JSON value with codec::to_value and then turned into Python
// objects.
Body get_collection(std::string_view context, client::Client client, std::string collection) {
  auto metadata = co_await client.get_collection(std::move(collection));
  if (!metadata) co_return failed(context, metadata.error());
  co_return json_result(codec::to_value(*metadata));
}

// The schema is converted the same way as the metadata, so the dict holds the schema's JSON keys.
Body get_schema(std::string_view context, client::Client client, std::string collection) {
  auto schema = co_await client.get_schema(std::move(collection));
  if (!schema) co_return failed(context, schema.error());
  co_return json_result(codec::to_value(*schema));
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    async_method<ClientOwner>("list_collections", "List collections failed",
                              "Names of every collection, internal ones included, in the server's order.",
                              &list_collections),
    async_method<ClientOwner>("list_user_collections", "List user collections failed",
                              "Names of the collections, without the server's internal ones.",
                              &list_user_collections),
    async_method<ClientOwner>("collection_exists", "Collection exists check failed",
                              "Whether a collection of exactly this name (case-sensitive) is listed.",
                              &collection_exists, py::param<Text>("collection")),
    async_method<ClientOwner>("create_collection", "Create collection failed",
                              "Creates a collection with the schema dict, or with an empty schema when none is given.",
                              &create_collection, py::param<Text>("collection"), py::param<Optional<Dict>>("schema")),
    async_method<ClientOwner>("delete_collection", "Delete collection failed",
                              "Deletes a collection (it goes to the trash).", &delete_collection,
                              py::param<Text>("collection")),
    async_method<ClientOwner>("restore_collection", "Restore collection failed",
                              "Brings a collection and its trashed records back; returns how many records came back.",
                              &restore_collection, py::param<Text>("collection")),
    async_method<ClientOwner>("get_collection", "Get collection failed",
                              "The collection's metadata: {'analytics': ..., 'collection': <schema>}.",
                              &get_collection, py::param<Text>("collection")),
    async_method<ClientOwner>("get_schema", "Get schema failed",
                              "The collection's schema as a dict (bypass_ripple, created_at, fields, last_modified, "
                              "version).",
                              &get_schema, py::param<Text>("collection")),
};

}  // namespace

// Exposes the PyMethodDef table made from this file's methods tuple.
PyMethodDef* collection_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
