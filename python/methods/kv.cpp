// Rows of Client's key-value store methods, with their bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "methods/async_methods.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "codec/json_value.hpp"
#include "convert/convert.hpp"
#include "methods/outcomes.hpp"
#include "py/methods.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

// Awaits the store write; a successful set returns None, so the Python caller learns nothing about
// the stored value beyond the absence of an error.
Body kv_set_body(std::string_view context, client::Client client, std::string key, json::Value value,
                 std::optional<std::string> ttl) {
  auto done = co_await client.kv_set(std::move(key), std::move(value), std::move(ttl));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// Not a coroutine, so the value dict is converted at the call and any conversion error raises
// immediately; the Dict kind has already made sure value_dict is a dict.
py::Result<Body> kv_set(std::string_view context, client::Client client, std::string key, Ref value_dict,
                        std::optional<std::string> ttl) {
  // A value nested past the limit would be stored but never read back: it is
  // refused here, with the text its read-back failure has always had.
  auto value = dict_to_json(value_dict.get(), TooDeep::JsonParseError);
  // The exception set by dict_to_json, for a too-deep value one carrying the JSON parse error
  // text, is passed on unchanged.
  if (!value) return py::raised();
  // ttl stays an optional duration string such as "30s"; nullopt is forwarded as is.
  return kv_set_body(context, std::move(client), std::move(key), std::move(*value), std::move(ttl));
}

Body kv_get(std::string_view context, client::Client client, std::string key) {
  // The answer has two layers: an error, or an optional value that is empty when the key does not
  // exist.
  auto value = co_await client.kv_get(std::move(key));
  if (!value) co_return failed(context, value.error());
  // A missing key gives None rather than raising, so callers tell absent from failed by whether an
  // exception occurs.
  if (!*value) co_return Outcome::none();
  // The double dereference unwraps the success and then the present value before conversion.
  co_return kv_value_result(std::move(**value));
}

Body kv_delete(std::string_view context, client::Client client, std::string key) {
  auto done = co_await client.kv_delete(std::move(key));
  if (!done) co_return failed(context, done.error());
  // Deleting reports only success or failure; the answer holds no flag saying whether the key
  // existed.
  co_return Outcome::none();
}

Body kv_exists(std::string_view context, client::Client client, std::string key) {
  auto exists = co_await client.kv_exists(std::move(key));
  if (!exists) co_return failed(context, exists.error());
  // flag_result turns the stored bool into Python True or False.
  co_return flag_result(*exists);
}

Body kv_clear(std::string_view context, client::Client client) {
  auto done = co_await client.kv_clear();
  if (!done) co_return failed(context, done.error());
  // Clearing the whole store reports None on success, like delete.
  co_return Outcome::none();
}

// kv_query is the same method under a second name, context text included.
Body kv_find(std::string_view, client::Client client, std::optional<std::string> pattern, bool include_expired) {
  auto entries = co_await client.kv_find(std::move(pattern), include_expired);
  // The literal text replaces the context parameter, so kv_find and kv_query report the same
  // failure text whichever name was called.
  if (!entries) co_return failed("KV find failed", entries.error());
  co_return json_list_result(std::move(*entries));
}

Body kv_batch_get(std::string_view context, client::Client client, std::vector<std::string> keys) {
  auto records = co_await client.kv_batch_get(std::move(keys));
  if (!records) co_return failed(context, records.error());
  // records_result converts the returned records into Python values in the order the server gives
  // them.
  co_return records_result(std::move(*records));
}

Body kv_batch_set_body(std::string_view context, client::Client client, client::KvBatch batch) {
  auto pairs = co_await client.kv_batch_set(std::move(batch));
  if (!pairs) co_return failed(context, pairs.error());
  // key_flags_result yields pairs of key and whether it was set.
  co_return key_flags_result(std::move(*pairs));
}

// Entries are checked in order; the first faulty one raises at the call.
py::Result<Body> kv_batch_set(std::string_view context, client::Client client, std::vector<Ref> entries) {
  // The whole batch is built and checked before any request, so a faulty entry raises without
  // anything being sent.
  client::KvBatch batch;
  batch.keys.reserve(entries.size());
  batch.values.reserve(entries.size());
  for (const Ref& held : entries) {
    PyObject* entry = held.get();
    // Borrowed reference; null with no exception set means the key is absent, null with one set
    // means the lookup itself failed.
    PyObject* key = PyDict_GetItemWithError(entry, py::interned("key"));
    if (key == nullptr) {
      // A lookup error is passed on; only a plain absence becomes the ValueError below.
      if (PyErr_Occurred()) return py::raised();
      return std::unexpected(py::value_error("Entry missing 'key' field"));
    }
    // The key must be text; a non-string raises here through the exception Text::extract sets.
    auto key_text = Text::extract(key);
    if (!key_text) return py::raised();
    PyObject* value = PyDict_GetItemWithError(entry, py::interned("value"));
    if (value == nullptr) {
      if (PyErr_Occurred()) return py::raised();
      return std::unexpected(py::value_error("Entry missing 'value' field"));
    }
    // Checked before dict_to_record so a non-dict value gets this clear message.
    if (!PyDict_Check(value)) return std::unexpected(py::value_error("Entry 'value' must be a dict"));
    // A conversion failure leaves its own exception set, which py::raised() passes on.
    auto record = dict_to_record(value);
    if (!record) return py::raised();

    PyObject* entry_ttl = PyDict_GetItemWithError(entry, py::interned("ttl"));
    // An absent ttl is allowed and leaves ttl empty; only a failed lookup raises.
    if (entry_ttl == nullptr && PyErr_Occurred()) return py::raised();
    std::optional<std::int64_t> ttl;
    if (entry_ttl != nullptr) {
      // A non-integer or a number outside long long returns -1 with an exception set; a real -1
      // comes back with no exception and is kept, which the check below tells apart.
      const long long seconds = PyLong_AsLongLong(entry_ttl);
      if (seconds == -1 && PyErr_Occurred()) return py::raised();
      ttl = seconds;
    }
    // The row's docstring requires every entry to give the same ttl or none; any refusal from add
    // becomes a ValueError carrying add's own text.
    auto added = batch.add(std::move(*key_text), std::move(*record), ttl);
    if (!added) return std::unexpected(py::value_error(added.error().text()));
  }
  // Reached only when every entry has been added, so the request always carries the complete
  // batch.
  return kv_batch_set_body(context, std::move(client), std::move(batch));
}

Body kv_batch_delete(std::string_view context, client::Client client, std::vector<std::string> keys) {
  auto pairs = co_await client.kv_batch_delete(std::move(keys));
  if (!pairs) co_return failed(context, pairs.error());
  // Same pair form as batch set, with each flag telling whether that key was deleted.
  co_return key_flags_result(std::move(*pairs));
}

Body kv_link(std::string_view context, client::Client client, std::string key, std::string collection,
             std::string document_id) {
  auto answer = co_await client.kv_link(std::move(key), std::move(collection), std::move(document_id));
  if (!answer) co_return failed(context, answer.error());
  // Link, unlink and get_links return the server's JSON as is through json_result.
  co_return json_result(std::move(*answer));
}

Body kv_unlink(std::string_view context, client::Client client, std::string key, std::string collection,
               std::string document_id) {
  auto answer = co_await client.kv_unlink(std::move(key), std::move(collection), std::move(document_id));
  if (!answer) co_return failed(context, answer.error());
  co_return json_result(std::move(*answer));
}

Body kv_get_links(std::string_view context, client::Client client, std::string key) {
  auto answer = co_await client.kv_get_links(std::move(key));
  if (!answer) co_return failed(context, answer.error());
  co_return json_result(std::move(*answer));
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    async_method<ClientOwner>("kv_set", "KV set failed",
                              "Set a key-value pair\n\nArgs:\n    key: The key\n    value: The value as a dict\n    "
                              "ttl: Optional TTL duration (e.g., \"30s\", \"5m\", \"1h\")",
                              &kv_set, py::param<Text>("key"), py::param<Dict>("value"),
                              py::param<Optional<Text>>("ttl")),
    async_method<ClientOwner>("kv_get", "KV get failed", "Get a value by key", &kv_get, py::param<Text>("key")),
    async_method<ClientOwner>("kv_delete", "KV delete failed", "Delete a key", &kv_delete, py::param<Text>("key")),
    async_method<ClientOwner>("kv_exists", "KV exists failed", "Check if a key exists", &kv_exists,
                              py::param<Text>("key")),
    async_method<ClientOwner>("kv_clear", "KV clear failed", "Clear the entire KV store (all keys in the namespace).",
                              &kv_clear),
    async_method<ClientOwner>("kv_find", "KV find failed", "Query/find KV entries with pattern matching", &kv_find,
                              py::param<Optional<Text>>("pattern"),
                              py::param<Flag>("include_expired", py::defaults_to(false))),
    async_method<ClientOwner>("kv_query", "KV find failed", "Query KV store with pattern (alias for kv_find)",
                              &kv_find, py::param<Optional<Text>>("pattern"),
                              py::param<Flag>("include_expired", py::defaults_to(false))),
    async_method<ClientOwner>("kv_batch_get", "KV batch get failed",
                              "Batch get multiple keys\n\nArgs:\n    keys: List of keys to retrieve\n\nReturns:\n    "
                              "List of records corresponding to the keys",
                              &kv_batch_get, py::param<ListOf<Text>>("keys")),
    async_method<ClientOwner>(
        "kv_batch_set", "KV batch set failed",
        "Batch set multiple key-value pairs.\nThe server applies one TTL to the whole batch, so every entry must give "
        "the same 'ttl' (or none).\n\nArgs:\n    entries: List of dicts with 'key', 'value', and optional 'ttl' "
        "fields\n             (ttl in seconds, the same for all entries)\n\nReturns:\n    List of tuples [(key, "
        "was_set), ...]",
        &kv_batch_set, py::param<ListOf<Dict>>("entries")),
    async_method<ClientOwner>("kv_batch_delete", "KV batch delete failed",
                              "Batch delete multiple keys\n\nArgs:\n    keys: List of keys to delete\n\nReturns:\n    "
                              "List of tuples [(key, was_deleted), ...]",
                              &kv_batch_delete, py::param<ListOf<Text>>("keys")),
    async_method<ClientOwner>("kv_link", "kv_link failed",
                              "Link a document to a KV key\n\nArgs:\n    key: The KV key\n    collection: Collection "
                              "containing the document\n    document_id: ID of the document to link",
                              &kv_link, py::param<Text>("key"), py::param<Text>("collection"),
                              py::param<Text>("document_id")),
    async_method<ClientOwner>("kv_unlink", "kv_unlink failed",
                              "Unlink a document from a KV key\n\nArgs:\n    key: The KV key\n    collection: "
                              "Collection containing the document\n    document_id: ID of the document to unlink",
                              &kv_unlink, py::param<Text>("key"), py::param<Text>("collection"),
                              py::param<Text>("document_id")),
    async_method<ClientOwner>("kv_get_links", "kv_get_links failed",
                              "Get documents linked to a KV key\n\nArgs:\n    key: The KV key to get links for",
                              &kv_get_links, py::param<Text>("key")),
};

}  // namespace

// Exposes the key-value rows, including the kv_query alias, as a PyMethodDef array for Client.
PyMethodDef* kv_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
