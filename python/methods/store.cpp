// Rows of Client's collection, schema, search, health, key-value and
// transaction methods, with their bodies.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "methods/async_methods.hpp"
#include "classes.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "convert/convert.hpp"
#include "methods/outcomes.hpp"
#include "py/methods.hpp"
#include "model/schema.hpp"
#include "model/search.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

// ---------------------------------------------------------------------------
// Results

Outcome names_result(std::vector<std::string> names) {
  // The names are moved into the lambda, and the Python list is built only when the Outcome is
  // turned into an object. The lambda returns a new reference on success and nullptr when any
  // CPython step fails.
  return Outcome([names = std::move(names)]() -> PyObject* {
    // Ref::steal takes ownership of the new list, so every early nullptr return drops the
    // half-built list instead of leaking it.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& name : names) {
      auto text = py::new_str(name);
      // PyList_Append adds its own reference to the string, so the string's Ref still drops its
      // own when it leaves scope. A result below zero means the append failed.
      if (!text || PyList_Append(list.get(), text->get()) < 0) return nullptr;
    }
    // release hands the list's single reference to the caller without dropping it.
    return list.release();
  });
}

// The server's (key, flag) pairs, in its order and number: they say what it
// did, whatever was asked.
Outcome key_flags_result(client::KeyFlags pairs) {
  // Builds one (key, bool) tuple per pair. For example, pairs ("a", true), ("b", false) become
  // [('a', True), ('b', False)].
  return Outcome([pairs = std::move(pairs)]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [key, flag] : pairs) {
      auto text = py::new_str(key);
      if (!text) return nullptr;
      // PyTuple_Pack takes its own references to both items, so the borrowed Py_True or Py_False
      // needs no extra increment here.
      Ref pair = Ref::steal(PyTuple_Pack(2, text->get(), flag ? Py_True : Py_False));
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// Each element goes through json_to_pydict. An element that cannot be converted aborts the whole
// list with nullptr rather than leaving a gap.
Outcome json_list_result(std::vector<json::Value> values) {
  return Outcome([values = std::move(values)]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const json::Value& value : values) {
      auto item = json_to_pydict(value);
      if (!item || PyList_Append(list.get(), item->get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// Records in their JSON form (a date-time stays the text the record writer
// gives it), as the search conveniences have always answered.
Outcome records_as_json_result(const client::Records& records) { return json_result(codec::to_value(records)); }

// A stored value comes back as its compact JSON text under "value", so the
// caller sees exactly what the store holds, whatever its JSON type.
Outcome kv_value_result(json::Value value) {
  // The JSON text is produced before the lambda is built, so the lambda captures only a string and
  // the json::Value itself is not kept.
  return Outcome([text = json::to_string(value)]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    auto item = py::new_str(text);
    if (!item || PyDict_SetItemString(dict.get(), "value", item->get()) < 0) return nullptr;
    return dict.release();
  });
}

// Accepts an integer that the JSON holds as signed or as unsigned, as long as it fits int64. An
// unsigned 9223372036854775807 converts, 9223372036854775808 gives nullopt, and any other type
// also gives nullopt.
std::optional<std::int64_t> signed_integer(const json::Value& value) {
  if (value.is_i64()) return value.as_i64();
  if (value.is_u64() && value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.as_u64());
  return std::nullopt;
}

// Reads the two known fields before the lambda is made and keeps only those. A field that is
// absent or of the wrong type is left out of the dict rather than raising, so a non-object answer
// yields an empty dict.
Outcome transaction_status_result(json::Value answer) {
  std::optional<std::string> state;
  std::optional<std::int64_t> operations;
  if (answer.is_object()) {
    const json::Object& object = answer.as_object();
    if (const json::Value* v = object.find("state"); v != nullptr && v->is_string()) state = v->as_string();
    // signed_integer can still give nullopt here, for a string or for an unsigned value above the
    // int64 maximum; operations_count is then left out.
    if (const json::Value* v = object.find("operations_count"); v != nullptr) operations = signed_integer(*v);
  }
  // The lambda captures just the extracted state and count, so the JSON answer is not held until
  // the Python dict is built.
  return Outcome([state = std::move(state), operations]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    if (state) {
      auto text = py::new_str(*state);
      if (!text || PyDict_SetItemString(dict.get(), "state", text->get()) < 0) return nullptr;
    }
    if (operations) {
      // PyLong_FromLongLong covers the whole int64 range, which is why the count is narrowed to
      // int64 before it gets here.
      Ref count = Ref::steal(PyLong_FromLongLong(*operations));
      if (!count || PyDict_SetItemString(dict.get(), "operations_count", count.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

// ---------------------------------------------------------------------------
// Collections and schemas

Body list_collections(std::string_view context, client::Client client) {
  // Both list methods share names_result; they differ only in which client call supplies the
  // names. Order is kept as the client returns it.
  auto names = co_await client.list_collections();
  if (!names) co_return failed(context, names.error());
  co_return names_result(std::move(*names));
}

Body list_user_collections(std::string_view context, client::Client client) {
  auto names = co_await client.list_user_collections();
  if (!names) co_return failed(context, names.error());
  co_return names_result(std::move(*names));
}

// The answer goes out through flag_result. A failed request raises with the context instead of
// reading as False.
Body collection_exists(std::string_view context, client::Client client, std::string collection) {
  auto found = co_await client.collection_exists(std::move(collection));
  if (!found) co_return failed(context, found.error());
  co_return flag_result(*found);
}

Body create_collection_body(std::string_view context, client::Client client, std::string collection,
                            schema::Schema schema) {
  // A successful create gives None to Python; nothing in the client's result is passed on.
  auto done = co_await client.create_collection(std::move(collection), std::move(schema));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// Runs before the coroutine. The optional schema dict is first turned into JSON and then decoded
// into a schema::Schema, so either kind of bad input raises at the call and no request is made.
py::Result<Body> create_collection(std::string_view context, client::Client client, std::string collection,
                                   std::optional<Ref> schema_dict) {
  // The default schema is used only when no dict was passed. A given dict replaces it entirely and
  // is not merged with it.
  schema::Schema schema = schema::Schema::make_default();
  if (schema_dict) {
    auto value = dict_to_json(schema_dict->get());
    if (!value) return py::raised();
    auto read = codec::from_value<schema::Schema>(*value);
    // A decode error becomes a ValueError reading "Failed to parse schema: " followed by the
    // decoder's message. A dict conversion failure above keeps its own exception instead.
    if (!read) return std::unexpected(py::value_error("Failed to parse schema: " + read.error().to_string()));
    schema = std::move(*read);
  }
  return create_collection_body(context, std::move(client), std::move(collection), std::move(schema));
}

Body delete_collection(std::string_view context, client::Client client, std::string collection) {
  auto done = co_await client.delete_collection(std::move(collection));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

Body restore_collection(std::string_view context, client::Client client, std::string collection) {
  // The client reports how many records came back, and count_result hands that number to Python.
  auto count = co_await client.restore_collection(std::move(collection));
  if (!count) co_return failed(context, count.error());
  co_return count_result(*count);
}

Body get_collection(std::string_view context, client::Client client, std::string collection) {
  // The metadata is encoded with codec::to_value and shaped into Python by json_result, the same
  // route get_schema takes.
  auto metadata = co_await client.get_collection(std::move(collection));
  if (!metadata) co_return failed(context, metadata.error());
  co_return json_result(codec::to_value(*metadata));
}

Body get_schema(std::string_view context, client::Client client, std::string collection) {
  auto schema = co_await client.get_schema(std::move(collection));
  if (!schema) co_return failed(context, schema.error());
  co_return json_result(codec::to_value(*schema));
}

// ---------------------------------------------------------------------------
// Search

Body search_body(std::string_view context, client::Client client, std::string collection, search::SearchQuery query) {
  // The whole search response is encoded, unlike text_search and hybrid_search below, which keep
  // only records.
  auto response = co_await client.search(std::move(collection), std::move(query));
  if (!response) co_return failed(context, response.error());
  co_return json_result(codec::to_value(*response));
}

// Everything that reads a Python object happens here, before the coroutine is created. search_body
// then receives only plain C++ values, and a bad filters dict raises at the call without a
// request.
py::Result<Body> search(std::string_view context, client::Client client, std::string collection, std::string query,
                        std::optional<std::string> language, std::optional<bool> case_sensitive,
                        std::optional<bool> fuzzy, std::optional<double> min_score, std::optional<std::string> fields,
                        std::optional<std::string> weights, std::optional<bool> enable_stemming,
                        std::optional<bool> boost_exact, std::optional<std::uint32_t> max_edit_distance,
                        std::optional<std::vector<double>> vector, std::optional<std::string> vector_field,
                        std::optional<std::string> vector_metric, std::optional<std::uint64_t> vector_k,
                        std::optional<double> vector_threshold, std::optional<double> text_weight,
                        std::optional<double> vector_weight, std::optional<bool> bypass_ripple,
                        std::optional<bool> bypass_cache, std::optional<std::uint64_t> limit,
                        std::optional<std::vector<std::string>> select_fields,
                        std::optional<std::vector<std::string>> exclude_fields, std::optional<Ref> filters) {
  search::SearchQuery q = search::SearchQuery::make(std::move(query));
  if (filters) {
    auto value = dict_to_json(filters->get());
    if (!value) return py::raised();
    // The converted filters are stored only when a dict was given; otherwise the query keeps what
    // SearchQuery::make gave it.
    q.filters = std::move(*value);
  }
  q.language = std::move(language);
  q.case_sensitive = case_sensitive;
  q.fuzzy = fuzzy;
  q.min_score = min_score;
  q.fields = std::move(fields);
  q.weights = std::move(weights);
  q.enable_stemming = enable_stemming;
  q.boost_exact = boost_exact;
  q.max_edit_distance = max_edit_distance;
  // The vector parameter lands in vector_values, passed through as given.
  q.vector_values = std::move(vector);
  q.vector_field = std::move(vector_field);
  q.vector_metric = std::move(vector_metric);
  q.vector_k = vector_k;
  q.vector_threshold = vector_threshold;
  q.text_weight = text_weight;
  q.vector_weight = vector_weight;
  q.bypass_ripple = bypass_ripple;
  q.bypass_cache = bypass_cache;
  q.limit = limit;
  q.select_fields = std::move(select_fields);
  q.exclude_fields = std::move(exclude_fields);
  return search_body(context, std::move(client), std::move(collection), std::move(q));
}

// Answers with the records alone, encoded through records_as_json_result, rather than the full
// response.
Body text_search(std::string_view context, client::Client client, std::string collection, std::string query_text,
                 std::uint64_t limit) {
  auto records = co_await client.text_search(std::move(collection), std::move(query_text), limit);
  if (!records) co_return failed(context, records.error());
  co_return records_as_json_result(*records);
}

// Sends text and vector together in one call; the answer, like text_search's, is the record list
// only.
Body hybrid_search(std::string_view context, client::Client client, std::string collection, std::string query_text,
                   std::vector<double> query_vector, std::uint64_t limit) {
  auto records =
      co_await client.hybrid_search(std::move(collection), std::move(query_text), std::move(query_vector), limit);
  if (!records) co_return failed(context, records.error());
  co_return records_as_json_result(*records);
}

Body distinct_values_body(std::string_view context, client::Client client, std::string collection, std::string field,
                          search::DistinctValuesQuery query) {
  auto response = co_await client.distinct_values(std::move(collection), std::move(field), std::move(query));
  if (!response) co_return failed(context, response.error());
  co_return json_result(codec::to_value(*response));
}

// The optional filter dict is converted before the coroutine starts, so a bad filter raises at the
// call.
py::Result<Body> distinct_values(std::string_view context, client::Client client, std::string collection,
                                 std::string field, std::optional<Ref> filter, std::optional<bool> bypass_ripple,
                                 std::optional<bool> bypass_cache) {
  search::DistinctValuesQuery query;
  if (filter) {
    auto value = dict_to_json(filter->get());
    if (!value) return py::raised();
    // filter is called on an rvalue and returns the updated query, hence the assignment back into
    // query.
    query = std::move(query).filter(std::move(*value));
  }
  query.bypass_ripple = bypass_ripple;
  query.bypass_cache = bypass_cache;
  return distinct_values_body(context, std::move(client), std::move(collection), std::move(field), std::move(query));
}

// ---------------------------------------------------------------------------
// Health: answers about the server, never raises about it.

Body health(std::string_view, client::Client client) {
  // context is unnamed because this body never fails: any client error is folded into False.
  auto healthy = co_await client.health();
  // Only whether the call succeeded is kept; the value or error inside healthy is discarded.
  co_return flag_result(healthy.has_value());
}

Body health_status(std::string_view, client::Client client) {
  // health_status is awaited for a plain HealthStatus, not an expected, so there is no error
  // branch to take.
  health::HealthStatus status = co_await client.health_status();
  // The lambda is mutable so the captured status can be moved into new_health_status. A nullptr
  // from that call passes straight through as the failure result.
  co_return Outcome([status = std::move(status)]() mutable -> PyObject* {
    auto object = new_health_status(std::move(status));
    return object ? object->release() : nullptr;
  });
}

// ---------------------------------------------------------------------------
// The key-value store

Body kv_set_body(std::string_view context, client::Client client, std::string key, json::Value value,
                 std::optional<std::string> ttl) {
  // ttl is forwarded as the text given; it is not parsed here.
  auto done = co_await client.kv_set(std::move(key), std::move(value), std::move(ttl));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

py::Result<Body> kv_set(std::string_view context, client::Client client, std::string key, Ref value_dict,
                        std::optional<std::string> ttl) {
  // A value nested past the limit would be stored but never read back: it is
  // refused here, with the text its read-back failure has always had.
  auto value = dict_to_json(value_dict.get(), TooDeep::JsonParseError);
  // A failed conversion, a too-deep value under the mode above included, leaves a Python exception
  // set and raises at the call.
  if (!value) return py::raised();
  return kv_set_body(context, std::move(client), std::move(key), std::move(*value), std::move(ttl));
}

// The client's answer has two layers: the outer one reports whether the request succeeded, the
// inner optional whether the key held a value.
Body kv_get(std::string_view context, client::Client client, std::string key) {
  auto value = co_await client.kv_get(std::move(key));
  if (!value) co_return failed(context, value.error());
  // A key with no value gives None rather than raising.
  if (!*value) co_return Outcome::none();
  co_return kv_value_result(std::move(**value));
}

Body kv_delete(std::string_view context, client::Client client, std::string key) {
  auto done = co_await client.kv_delete(std::move(key));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

Body kv_exists(std::string_view context, client::Client client, std::string key) {
  auto exists = co_await client.kv_exists(std::move(key));
  if (!exists) co_return failed(context, exists.error());
  co_return flag_result(*exists);
}

Body kv_clear(std::string_view context, client::Client client) {
  auto done = co_await client.kv_clear();
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// kv_query is the same method under a second name, context text included.
Body kv_find(std::string_view, client::Client client, std::optional<std::string> pattern, bool include_expired) {
  // pattern stays empty when omitted or None, and include_expired defaults to false in the table.
  // Both go to the client unchanged, and the entries come back as a list of dicts built by
  // json_list_result.
  auto entries = co_await client.kv_find(std::move(pattern), include_expired);
  if (!entries) co_return failed("KV find failed", entries.error());
  co_return json_list_result(std::move(*entries));
}

Body kv_batch_get(std::string_view context, client::Client client, std::vector<std::string> keys) {
  // Unlike the search conveniences in this file, the batch records go through records_result
  // rather than records_as_json_result.
  auto records = co_await client.kv_batch_get(std::move(keys));
  if (!records) co_return failed(context, records.error());
  co_return records_result(std::move(*records));
}

Body kv_batch_set_body(std::string_view context, client::Client client, client::KvBatch batch) {
  auto pairs = co_await client.kv_batch_set(std::move(batch));
  if (!pairs) co_return failed(context, pairs.error());
  // The (key, flag) pairs come straight from the client; they are not matched back against the
  // keys that were sent.
  co_return key_flags_result(std::move(*pairs));
}

// Entries are checked in order; the first faulty one raises at the call.
py::Result<Body> kv_batch_set(std::string_view context, client::Client client, std::vector<Ref> entries) {
  // Both vectors are reserved to the entry count up front, one slot per entry.
  client::KvBatch batch;
  batch.keys.reserve(entries.size());
  batch.values.reserve(entries.size());
  // Each Ref in entries owns its dict for the whole loop, so the raw pointer taken from it stays
  // valid.
  for (const Ref& held : entries) {
    PyObject* entry = held.get();
    // PyDict_GetItemWithError returns a borrowed reference, or nullptr both for a missing key and
    // for an error. PyErr_Occurred tells these apart: an error is passed on, and a plain miss
    // becomes a ValueError naming the field.
    PyObject* key = PyDict_GetItemWithError(entry, py::interned("key"));
    if (key == nullptr) {
      if (PyErr_Occurred()) return py::raised();
      return std::unexpected(py::value_error("Entry missing 'key' field"));
    }
    // A key that Text::extract rejects raises with the exception it set.
    auto key_text = Text::extract(key);
    if (!key_text) return py::raised();
    PyObject* value = PyDict_GetItemWithError(entry, py::interned("value"));
    if (value == nullptr) {
      if (PyErr_Occurred()) return py::raised();
      return std::unexpected(py::value_error("Entry missing 'value' field"));
    }
    // Only a dict is accepted as the value. The check comes before dict_to_record, so any other
    // type gets this ValueError rather than a conversion error.
    if (!PyDict_Check(value)) return std::unexpected(py::value_error("Entry 'value' must be a dict"));
    auto record = dict_to_record(value);
    if (!record) return py::raised();

    // ttl is optional: nullptr with no exception set means the entry has none, and ttl stays
    // empty.
    PyObject* entry_ttl = PyDict_GetItemWithError(entry, py::interned("ttl"));
    if (entry_ttl == nullptr && PyErr_Occurred()) return py::raised();
    std::optional<std::int64_t> ttl;
    if (entry_ttl != nullptr) {
      const long long seconds = PyLong_AsLongLong(entry_ttl);
      // PyLong_AsLongLong returns -1 both for a real -1 and on failure, so PyErr_Occurred decides.
      // A ttl of 30 gives 30, -1 is kept as -1, a non-integer raises, and a value outside the long
      // long range raises OverflowError.
      if (seconds == -1 && PyErr_Occurred()) return py::raised();
      ttl = seconds;
    }
    // batch.add can refuse an entry, and its error text becomes a ValueError. As with every check
    // above, no request is made if any entry fails.
    auto added = batch.add(std::move(*key_text), std::move(*record), ttl);
    if (!added) return std::unexpected(py::value_error(added.error().text()));
  }
  // The batch moves into the coroutine only after every entry has been accepted.
  return kv_batch_set_body(context, std::move(client), std::move(batch));
}

Body kv_batch_delete(std::string_view context, client::Client client, std::vector<std::string> keys) {
  // Like kv_batch_set, the answer is the client's own (key, flag) pairs, turned into a list of
  // tuples.
  auto pairs = co_await client.kv_batch_delete(std::move(keys));
  if (!pairs) co_return failed(context, pairs.error());
  co_return key_flags_result(std::move(*pairs));
}

Body kv_link(std::string_view context, client::Client client, std::string key, std::string collection,
             std::string document_id) {
  // kv_link, kv_unlink and kv_get_links return the server's JSON answer as it is through
  // json_result, without picking out fields the way get_transaction_status does.
  auto answer = co_await client.kv_link(std::move(key), std::move(collection), std::move(document_id));
  if (!answer) co_return failed(context, answer.error());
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
// Transactions

Body begin_transaction(std::string_view context, client::Client client, std::string isolation_level) {
  // isolation_level defaults to "ReadCommitted" in the table and is passed on as text. The new
  // transaction's id comes back as a Python string through text_result.
  auto id = co_await client.begin_transaction(std::move(isolation_level));
  if (!id) co_return failed(context, id.error());
  co_return text_result(std::move(*id));
}

Body get_transaction_status(std::string_view context, client::Client client, std::string transaction_id) {
  // Only state and operations_count survive into the Python dict; any other field of the answer is
  // dropped by transaction_status_result.
  auto answer = co_await client.get_transaction_status(std::move(transaction_id));
  if (!answer) co_return failed(context, answer.error());
  co_return transaction_status_result(std::move(*answer));
}

Body commit_transaction(std::string_view context, client::Client client, std::string transaction_id) {
  // Commit, rollback and the three savepoint calls all map success to None. The transaction id and
  // savepoint name are passed on as text.
  auto done = co_await client.commit_transaction(std::move(transaction_id));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

Body rollback_transaction(std::string_view context, client::Client client, std::string transaction_id) {
  auto done = co_await client.rollback_transaction(std::move(transaction_id));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

Body create_savepoint(std::string_view context, client::Client client, std::string transaction_id, std::string name) {
  auto done = co_await client.create_savepoint(std::move(transaction_id), std::move(name));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

Body rollback_to_savepoint(std::string_view context, client::Client client, std::string transaction_id,
                           std::string name) {
  auto done = co_await client.rollback_to_savepoint(std::move(transaction_id), std::move(name));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

Body release_savepoint(std::string_view context, client::Client client, std::string transaction_id,
                       std::string name) {
  auto done = co_await client.release_savepoint(std::move(transaction_id), std::move(name));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    // Collections and schemas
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

    // Search
    async_method<ClientOwner>(
        "search", "Search failed",
        "Full-text, vector or hybrid search. Options left out or None are not sent. Returns the whole response: "
        "{'execution_time_ms', 'results': [{'matched_fields', 'record', 'score'}], 'total'}.",
        &search, py::param<Text>("collection"), py::param<Text>("query"), py::param<Optional<Text>>("language"),
        py::param<Optional<Flag>>("case_sensitive"), py::param<Optional<Flag>>("fuzzy"),
        py::param<Optional<Number>>("min_score"), py::param<Optional<Text>>("fields"),
        py::param<Optional<Text>>("weights"), py::param<Optional<Flag>>("enable_stemming"),
        py::param<Optional<Flag>>("boost_exact"), py::param<Optional<SmallUnsigned>>("max_edit_distance"),
        py::param<Optional<ListOf<Number>>>("vector"), py::param<Optional<Text>>("vector_field"),
        py::param<Optional<Text>>("vector_metric"), py::param<Optional<Unsigned>>("vector_k"),
        py::param<Optional<Number>>("vector_threshold"), py::param<Optional<Number>>("text_weight"),
        py::param<Optional<Number>>("vector_weight"), py::param<Optional<Flag>>("bypass_ripple"),
        py::param<Optional<Flag>>("bypass_cache"), py::param<Optional<Unsigned>>("limit"),
        py::param<Optional<ListOf<Text>>>("select_fields"), py::param<Optional<ListOf<Text>>>("exclude_fields"),
        py::param<Optional<Dict>>("filters")),
    async_method<ClientOwner>("text_search", "Text search failed",
                              "Full-text search; returns the matching records only, without scores.", &text_search,
                              py::param<Text>("collection"), py::param<Text>("query_text"),
                              py::param<Unsigned>("limit")),
    async_method<ClientOwner>("hybrid_search", "Hybrid search failed",
                              "Text and vector search weighted half and half; returns the matching records only.",
                              &hybrid_search, py::param<Text>("collection"), py::param<Text>("query_text"),
                              py::param<ListOf<Number>>("query_vector"), py::param<Unsigned>("limit")),
    async_method<ClientOwner>("distinct_values", "distinct_values failed",
                              "The distinct values of a field: {'collection', 'count', 'field', 'values'}.",
                              &distinct_values, py::param<Text>("collection"), py::param<Text>("field"),
                              py::param<Optional<Dict>>("filter"), py::param<Optional<Flag>>("bypass_ripple"),
                              py::param<Optional<Flag>>("bypass_cache")),

    // Health
    async_method<ClientOwner>("health", "",
                              "Whether the server answers its health route. Never raises: an unreachable server is "
                              "False.",
                              &health),
    async_method<ClientOwner>("health_status", "",
                              "The server's health as a HealthStatus. Never raises: an unreachable server gives "
                              "reachable False and status 'unknown'.",
                              &health_status),

    // Key-value store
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

    // Transactions
    async_method<ClientOwner>("begin_transaction", "Begin transaction failed", "Begin a new transaction",
                              &begin_transaction, py::param<Text>("isolation_level", py::defaults_to("ReadCommitted"))),
    async_method<ClientOwner>("get_transaction_status", "Get transaction status failed", "Get transaction status",
                              &get_transaction_status, py::param<Text>("transaction_id")),
    async_method<ClientOwner>("commit_transaction", "Commit transaction failed", "Commit a transaction",
                              &commit_transaction, py::param<Text>("transaction_id")),
    async_method<ClientOwner>("rollback_transaction", "Rollback transaction failed", "Rollback a transaction",
                              &rollback_transaction, py::param<Text>("transaction_id")),
    async_method<ClientOwner>("create_savepoint", "Create savepoint failed",
                              "Create a savepoint within a transaction. A later rollback_to_savepoint\ndiscards "
                              "everything staged after it.",
                              &create_savepoint, py::param<Text>("transaction_id"), py::param<Text>("name")),
    async_method<ClientOwner>("rollback_to_savepoint", "Rollback to savepoint failed",
                              "Roll a transaction back to a savepoint, discarding writes staged after it.",
                              &rollback_to_savepoint, py::param<Text>("transaction_id"), py::param<Text>("name")),
    async_method<ClientOwner>("release_savepoint", "Release savepoint failed",
                              "Release (forget) a savepoint. Staged work is unaffected.", &release_savepoint,
                              py::param<Text>("transaction_id"), py::param<Text>("name")),
};

}  // namespace

// Builds the CPython method table from the tuple above. kv_query is a second row pointing at
// kv_find. The two health rows carry an empty failure text, since their bodies never call failed.
// Parameter kinds follow each function's parameters after context and client, in order.
PyMethodDef* store_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
