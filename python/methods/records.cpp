// Rows of Client's record and read methods. Each row's "prepare"
// function converts the Python arguments while the caller still holds the GIL
// (so a bad value raises at the call and nothing is sent), then hands plain C++
// values to the coroutine body that talks to the server.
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
#include "codec/io.hpp"
#include "methods/outcomes.hpp"
#include "methods/params.hpp"
#include "py/methods.hpp"
#include "model/query.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

using options::InsertOptions;
using options::UpdateOptions;
using types::Record;
using namespace row_params;

using Action = TupleOf<Text, Text, Object>;

// ---------------------------------------------------------------------------
// Single-record writes

Body insert_body(std::string_view context, client::Client client, std::string collection, Record record,
                 std::optional<InsertOptions> options) {
  // The collection, record and options move into the client call, so this coroutine owns nothing
  // after the request is sent.
  auto inserted = co_await client.insert(std::move(collection), std::move(record), std::move(options));
  // failed turns the client error into an exception outcome under the row's context text, here
  // "Insert failed" from the method table.
  if (!inserted) co_return failed(context, inserted.error());
  co_return record_result(std::move(*inserted));
}

// Takes the record already encoded as bytes by the prepare step. The server's answer still comes
// back as a Record and becomes a dict, as with a plain insert.
Body insert_encoded_body(std::string_view context, client::Client client, std::string collection, std::string body,
                         std::optional<InsertOptions> options) {
  auto inserted = co_await client.insert_encoded(std::move(collection), std::move(body), std::move(options));
  if (!inserted) co_return failed(context, inserted.error());
  co_return record_result(std::move(*inserted));
}

// Runs while the caller holds the GIL. It chooses between two bodies by ttl, and every conversion
// that can raise happens before any coroutine exists.
py::Result<Body> insert(std::string_view context, client::Client client, std::string collection, Ref record,
                        std::optional<std::string> ttl, std::optional<bool> bypass_ripple,
                        std::optional<std::string> transaction_id, std::optional<bool> bypass_cache) {
  std::optional<InsertOptions> options;
  // An options struct is built only when at least one of the four arguments is given. A call with
  // none of them passes nullopt and no empty struct. The ttl is copied here because the branch
  // below still tests it.
  if (ttl || bypass_ripple || transaction_id || bypass_cache)
    options = InsertOptions{ttl, bypass_ripple, std::move(transaction_id), bypass_cache};
  // Without a ttl the dict is written straight to the request's bytes (the
  // same bytes as through a record, without building one); a ttl is a field
  // the record gains, so that case goes through the record.
  if (!ttl) {
    // The encoding follows the client: MessagePack when insert_writes_msgpack() is true, otherwise
    // JSON, so the bytes match the format the client sends.
    auto bytes = dict_to_record_bytes(record.get(), client.insert_writes_msgpack() ? Wire::Msgpack : Wire::Json);
    // A dict that cannot be encoded returns raised() with the error dict_to_record_bytes set. No
    // body is made and nothing reaches the server.
    if (!bytes) return py::raised();
    return insert_encoded_body(context, std::move(client), std::move(collection), std::move(*bytes),
                               std::move(options));
  }
  // With a ttl the dict is first built into a Record. A conversion failure raises at the call, in
  // the same way as the bytes path.
  auto converted = dict_to_record(record.get());
  if (!converted) return py::raised();
  return insert_body(context, std::move(client), std::move(collection), std::move(*converted), std::move(options));
}

Body update_body(std::string_view context, client::Client client, std::string collection, std::string id,
                 Record record, std::optional<UpdateOptions> options) {
  auto updated = co_await client.update(std::move(collection), std::move(id), std::move(record), std::move(options));
  if (!updated) co_return failed(context, updated.error());
  co_return record_result(std::move(*updated));
}

py::Result<Body> update(std::string_view context, client::Client client, std::string collection, std::string id,
                        Ref updates, std::optional<bool> bypass_ripple, std::optional<std::string> transaction_id,
                        std::optional<bool> bypass_cache) {
  // The dict is converted before the options are looked at, so a bad updates dict raises even when
  // no option is given.
  auto converted = dict_to_record(updates.get());
  if (!converted) return py::raised();
  std::optional<UpdateOptions> options;
  // Same rule as insert: options exist only when bypass_ripple, transaction_id or bypass_cache is
  // given. Otherwise the client receives nullopt.
  if (bypass_ripple || transaction_id || bypass_cache) {
    options.emplace();
    options->bypass_ripple = bypass_ripple;
    options->transaction_id = std::move(transaction_id);
    options->bypass_cache = bypass_cache;
  }
  return update_body(context, std::move(client), std::move(collection), std::move(id), std::move(*converted),
                     std::move(options));
}

Body upsert_body(std::string_view context, client::Client client, std::string collection, std::string id,
                 Record record, std::optional<bool> bypass_ripple) {
  // upserted carries the record or the error, plus the step that produced it. Callers can
  // therefore tell a failed insert from a failed update.
  auto upserted = co_await client.upsert(std::move(collection), std::move(id), std::move(record), bypass_ripple);
  if (upserted.record) co_return record_result(std::move(*upserted.record));
  // A failure at the insert step is reported as "Upsert insert failed". A failure at any other
  // step uses the row's context, "Upsert failed".
  co_return failed(upserted.step == client::UpsertStep::Insert ? "Upsert insert failed" : context,
                   upserted.record.error());
}

py::Result<Body> upsert(std::string_view context, client::Client client, std::string collection, std::string id,
                        Ref record, std::optional<bool> bypass_ripple) {
  // The table marks bypass_ripple as required, though None is allowed. It is passed on as an
  // optional without a default being applied here.
  auto converted = dict_to_record(record.get());
  if (!converted) return py::raised();
  return upsert_body(context, std::move(client), std::move(collection), std::move(id), std::move(*converted),
                     bypass_ripple);
}

Body delete_record(std::string_view context, client::Client client, std::string collection, std::string id,
                   std::optional<bool> bypass_ripple, std::optional<std::string> transaction_id) {
  // The result is declared first so that each branch can assign its own awaited call. A
  // transaction id routes through delete_with_options. Without one, only bypass_ripple goes to
  // delete_record.
  client::Result<client::Unit> deleted;
  if (transaction_id)
    deleted = co_await client.delete_with_options(std::move(collection), std::move(id), bypass_ripple,
                                                  std::move(transaction_id));
  else
    deleted = co_await client.delete_record(std::move(collection), std::move(id), bypass_ripple);
  if (!deleted) co_return failed(context, deleted.error());
  // A successful delete carries no data, so the coroutine yields Python None.
  co_return Outcome::none();
}

Body update_with_action_body(std::string_view context, client::Client client, std::string collection,
                             std::string id, std::string action, std::string field, types::FieldType value) {
  auto updated = co_await client.update_with_action(std::move(collection), std::move(id), std::move(action),
                                                    std::move(field), std::move(value));
  if (!updated) co_return failed(context, updated.error());
  co_return record_result(std::move(*updated));
}

py::Result<Body> update_with_action(std::string_view context, client::Client client, std::string collection,
                                    std::string id, std::string action, std::string field, Ref value) {
  // value defaults to None in the table. None keeps the default FieldType, which is null, so an
  // action such as "clear" called without a value sends null. Any other object goes through
  // py_to_field_type.
  types::FieldType converted;  // null when the value is left out or None
  if (value.get() != Py_None) {
    auto made = py_to_field_type(value.get());
    // An object that py_to_field_type cannot convert raises at the call, and no request is made.
    if (!made) return py::raised();
    converted = std::move(*made);
  }
  return update_with_action_body(context, std::move(client), std::move(collection), std::move(id), std::move(action),
                                 std::move(field), std::move(converted));
}

Body update_with_action_sequence_body(std::string_view context, client::Client client, std::string collection,
                                      std::string id, client::ActionSequence actions) {
  // The whole sequence goes in one request, and the server applies it all or nothing, as the
  // table's doc text says.
  auto updated = co_await client.update_with_action_sequence(std::move(collection), std::move(id), std::move(actions));
  if (!updated) co_return failed(context, updated.error());
  co_return record_result(std::move(*updated));
}

py::Result<Body> update_with_action_sequence(std::string_view context, client::Client client, std::string collection,
                                             std::string id, std::vector<Action::Value> actions) {
  // Each tuple is converted before any body exists, in list order. The first value that does not
  // convert raises, and the request is dropped. The reserve sizes the sequence to the tuple count.
  client::ActionSequence sequence;
  sequence.reserve(actions.size());
  // action and field move straight out of the parsed tuples, and only the value needs converting.
  for (auto& [action, field, value] : actions) {
    auto converted = py_to_field_type(value.get());
    if (!converted) return py::raised();
    sequence.emplace_back(std::move(action), std::move(field), std::move(*converted));
  }
  return update_with_action_sequence_body(context, std::move(client), std::move(collection), std::move(id),
                                          std::move(sequence));
}

Body restore_deleted(std::string_view context, client::Client client, std::string collection, std::string id) {
  auto restored = co_await client.restore_deleted(std::move(collection), std::move(id));
  if (!restored) co_return failed(context, restored.error());
  // The server's bool answer becomes True or False.
  co_return flag_result(*restored);
}

// ---------------------------------------------------------------------------
// Reads

Body find_by_id(std::string_view context, client::Client client, std::string collection, std::string id,
                std::optional<bool> bypass_ripple, std::optional<std::string> transaction_id) {
  // A transaction id routes the read through find_by_id_in_transaction. Without one, the plain
  // find_by_id is used. Either way bypass_ripple is passed on.
  client::Result<Record> found;
  if (transaction_id)
    found = co_await client.find_by_id_in_transaction(std::move(collection), std::move(id), std::move(*transaction_id),
                                                      bypass_ripple);
  else
    found = co_await client.find_by_id(std::move(collection), std::move(id), bypass_ripple);
  if (!found) co_return failed(context, found.error());
  co_return record_result(std::move(*found));
}

Body find_by_id_with_projection(std::string_view context, client::Client client, std::string collection,
                                std::string id, std::optional<std::vector<std::string>> select_fields,
                                std::optional<std::vector<std::string>> exclude_fields) {
  // Both lists stay optional and are passed as given, so leaving one out sends no selection or no
  // exclusion.
  auto found = co_await client.find_by_id_with_projection(std::move(collection), std::move(id),
                                                          std::move(select_fields), std::move(exclude_fields));
  if (!found) co_return failed(context, found.error());
  co_return record_result(std::move(*found));
}

// The answer stays text until the loop thread turns it into dicts in one
// pass: a large find is then read once, not into records and again into dicts.
Body find_body(std::string_view context, client::Client client, std::string collection, types::Query query,
               std::optional<bool> bypass_ripple, std::optional<std::string> transaction_id) {
  // find_text gives back the answer as raw text together with the lease on its bytes.
  auto found = co_await client.find_text(std::move(collection), std::move(query), bypass_ripple,
                                         std::move(transaction_id));
  if (!found) co_return failed(context, found.error());
  // records_text_result turns the text into MessagePack on this worker thread. Text that is not a
  // list of records fails later on the loop thread, under this context. The lease travels with the
  // bytes.
  co_return records_text_result(context, std::move(found->text), std::move(found->lease));
}

py::Result<Body> find(std::string_view context, client::Client client, std::string collection,
                      std::optional<Ref> query_dict, std::optional<std::uint64_t> limit,
                      std::optional<bool> bypass_ripple, std::optional<std::string> transaction_id) {
  std::optional<types::Query> given;
  // A query dict becomes JSON, then a types::Query. A dict that cannot be made into JSON raises
  // the error dict_to_json set.
  if (query_dict) {
    auto json = dict_to_json(query_dict->get());
    if (!json) return py::raised();
    auto read = codec::from_value<types::Query>(*json);
    // JSON that does not read as a Query raises RuntimeError "Failed to parse query: …" at the
    // call, before anything is sent.
    if (!read) return std::unexpected(py::runtime_error("Failed to parse query: " + read.error().to_string()));
    given = std::move(*read);
  }
  // client::find_query joins the query, if any, with the limit argument. Per the table's doc text,
  // limit counts only when no query is given.
  return find_body(context, std::move(client), std::move(collection), client::find_query(std::move(given), limit),
                   bypass_ripple, std::move(transaction_id));
}

Body find_one_body(std::string_view context, client::Client client, std::string collection, std::string field,
                   json::Value value) {
  auto found = co_await client.find_one(std::move(collection), std::move(field), std::move(value));
  if (!found) co_return failed(context, found.error());
  // A successful answer can hold no record. That case yields None rather than an error.
  if (!*found) co_return Outcome::none();
  co_return record_result(std::move(**found));
}

py::Result<Body> find_one(std::string_view context, client::Client client, std::string collection,
                          std::string field, Ref value) {
  // The operand becomes JSON at the call, so a value with no JSON form raises before any request
  // is made.
  auto operand = py_to_json(value.get());
  if (!operand) return py::raised();
  return find_one_body(context, std::move(client), std::move(collection), std::move(field), std::move(*operand));
}

Body find_all(std::string_view context, client::Client client, std::string collection, std::uint64_t limit) {
  auto found = co_await client.find_all(std::move(collection), limit);
  if (!found) co_return failed(context, found.error());
  // The records go out in their JSON form through codec::to_value, so date-times stay text, as the
  // table's doc text says for find_all.
  co_return json_result(codec::to_value(*found));
}

Body paginate_body(std::string_view context, client::Client client, std::string collection, types::Query query) {
  // This is not a coroutine. It returns the Body of find_body directly, with no bypass_ripple and
  // no transaction id, so a page is read like a plain find of the page's query.
  return find_body(context, std::move(client), std::move(collection), std::move(query), std::nullopt, std::nullopt);
}

py::Result<Body> paginate(std::string_view context, client::Client client, std::string collection,
                          std::uint64_t page, std::uint64_t page_size) {
  // page_query gives no query when page and page_size point past any record offset. The prepare
  // step then raises OverflowError, with both numbers in the message, and sends nothing.
  auto query = client::page_query(page, page_size);
  if (!query) {
    return std::unexpected(py::overflow_error("page " + std::to_string(page) + " of size " +
                                              std::to_string(page_size) + " lies beyond any record offset"));
  }
  return paginate_body(context, std::move(client), std::move(collection), std::move(*query));
}

Body count_documents(std::string_view context, client::Client client, std::string collection) {
  // The count is a u64 and comes back as a Python int through count_result.
  auto count = co_await client.count_documents(std::move(collection));
  if (!count) co_return failed(context, count.error());
  co_return count_result(*count);
}

Body exists(std::string_view context, client::Client client, std::string collection, std::string id) {
  auto found = co_await client.exists(std::move(collection), std::move(id));
  if (!found) co_return failed(context, found.error());
  // The server's answer becomes True or False. Errors other than a reported absence come back as
  // the "Exists check failed" exception.
  co_return flag_result(*found);
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    async_method<ClientOwner>(
        "insert", "Insert failed",
        "Inserts a record and returns it as the server stored it. ttl is a duration such as \"30s\" or \"1d\".",
        &insert, collection, py::param<Dict>("record"), py::param<Optional<Text>>("ttl"), bypass_ripple,
        transaction_id, bypass_cache),
    async_method<ClientOwner>("update", "Update failed",
                              "Writes the given fields into the record and returns the whole record after the update.",
                              &update, collection, id, py::param<Dict>("updates"), bypass_ripple, transaction_id,
                              bypass_cache),
    async_method<ClientOwner>(
        "upsert", "Upsert failed",
        "Updates the record; when the server has no record of that id, inserts the record under that id. "
        "bypass_ripple must be passed (None allowed).",
        &upsert, collection, id, py::param<Dict>("record"), py::param<Optional<Flag>>("bypass_ripple", py::required)),
    async_method<ClientOwner>("delete", "Delete failed", "Deletes the record (it goes to the collection's trash).",
                              &delete_record, collection, id, bypass_ripple, transaction_id),
    async_method<ClientOwner>(
        "update_with_action", "Action failed",
        "Applies one field action (increment, push, append, clear, ...) and returns the record after it.",
        &update_with_action, collection, id, py::param<Text>("action"), py::param<Text>("field"),
        py::param<Object>("value", py::defaults_to_none)),
    async_method<ClientOwner>("update_with_action_sequence", "Action sequence failed",
                              "Applies (action, field, value) tuples in order, all or nothing, and returns the record.",
                              &update_with_action_sequence, collection, id,
                              py::param<ListOf<Action>>("actions")),
    async_method<ClientOwner>("restore_deleted", "Restore deleted failed",
                              "Brings a deleted record back from the trash; True when it was restored.",
                              &restore_deleted, collection, id),
    async_method<ClientOwner>("find_by_id", "Find failed", "The record of that id as a dict.", &find_by_id, collection,
                              id, bypass_ripple, transaction_id),
    async_method<ClientOwner>("find_by_id_with_projection", "Find failed",
                              "The record of that id with only the selected fields, less the excluded ones.",
                              &find_by_id_with_projection, collection, id,
                              py::param<Optional<ListOf<Text>>>("select_fields"),
                              py::param<Optional<ListOf<Text>>>("exclude_fields")),
    async_method<ClientOwner>(
        "find", "Find failed",
        "The records matching query (keys filter, sort, limit, skip, join, bypass_cache, select_fields, "
        "exclude_fields, bypass_ripple). The limit argument applies only without query; with query, "
        "its own limit key does.",
        &find, collection, py::param<Optional<Dict>>("query"), py::param<Optional<Unsigned>>("limit"), bypass_ripple,
        transaction_id),
    async_method<ClientOwner>("find_one", "Find one failed",
                              "The first record whose field equals value, or None.", &find_one, collection,
                              py::param<Text>("field"), py::param<Object>("value")),
    async_method<ClientOwner>("find_all", "Find all failed",
                              "Up to limit whole records, as their JSON forms (keys sorted, date-times as text).",
                              &find_all, collection, py::param<Unsigned>("limit")),
    async_method<ClientOwner>("paginate", "Paginate failed",
                              "One page of page_size records; pages count from 1 (page 0 reads the first page).",
                              &paginate, collection, py::param<Unsigned>("page"), py::param<Unsigned>("page_size")),
    async_method<ClientOwner>("count_documents", "Count documents failed",
                              "The number of records that one find of the whole collection returns (no limit is sent).",
                              &count_documents, collection),
    async_method<ClientOwner>("exists", "Exists check failed",
                              "True when the record exists, False when the server answers that it does not.", &exists,
                              collection, id),
};

}  // namespace

// Builds the PyMethodDef array from the methods tuple. Each row then binds its name, context text,
// docs, prepare function and parameter readers.
PyMethodDef* record_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
