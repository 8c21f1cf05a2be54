// Hidden helpers for the module's own tests, reachable as
// _marlune_client._testing (never in __all__ or the stubs). They expose the
// argument kinds, the converters and the bridge without a server.
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "methods/async_methods.hpp"
#include "bridge/bridge.hpp"
#include "classes.hpp"
#include "client_access.hpp"
#include "codec/io.hpp"
#include "codec/json_to_msgpack.hpp"
#include "codec/msgpack.hpp"
#include "convert/convert.hpp"
#include "net/read_budget.hpp"
#include "py/methods.hpp"
#include "py/types.hpp"
#include "websocket_access.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

// ---------------------------------------------------------------------------
// Extracted values back to Python, to show what a kind produced

py::Result<Ref> back(const std::string& v) { return py::new_str(v); }
// Booleans come back as the shared True or False singletons with a borrowed reference, not as new
// objects.
py::Result<Ref> back(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
py::Result<Ref> back(std::uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }
py::Result<Ref> back(std::uint32_t v) { return Ref::checked(PyLong_FromUnsignedLong(v)); }
py::Result<Ref> back(std::int32_t v) { return Ref::checked(PyLong_FromLong(v)); }
py::Result<Ref> back(double v) { return Ref::checked(PyFloat_FromDouble(v)); }
py::Result<Ref> back(float v) { return Ref::checked(PyFloat_FromDouble(v)); }
// An Object argument comes back as another reference to the very object passed in, so identity can
// be checked.
py::Result<Ref> back(const Ref& v) { return v.share(); }
// A format comes back as its enumerator's integer, not as a SerializationFormat member.
py::Result<Ref> back(py::FormatValue v) { return Ref::checked(PyLong_FromLong(static_cast<long>(v))); }

// The container overloads are declared ahead so they can call one another. A vector of tuples or
// an optional of a vector then resolves to the right overload.
template <class T>
py::Result<Ref> back(const std::optional<T>& v);
template <class T>
py::Result<Ref> back(const std::vector<T>& items);
template <class... T>
py::Result<Ref> back(const std::tuple<T...>& parts);

template <class T>
py::Result<Ref> back(const std::optional<T>& v) {
  // An empty optional becomes None; a filled one goes to the overload for its inner type.
  if (!v) return Ref::borrow(Py_None);
  return back(*v);
}

template <class T>
py::Result<Ref> back(const std::vector<T>& items) {
  // Items are appended one at a time. A failed conversion or append returns the raised error, and
  // the Ref drops the partial list.
  auto list = Ref::checked(PyList_New(0));
  if (!list) return py::raised();
  for (const auto& item : items) {
    auto converted = back(item);
    if (!converted || PyList_Append(list->get(), converted->get()) < 0) return py::raised();
  }
  return list;
}

template <class... T>
py::Result<Ref> back(const std::tuple<T...>& parts) {
  // The tuple is sized from the pack, so TupleOf<Text, Dict> gives a two-slot tuple.
  auto tuple = Ref::checked(PyTuple_New(sizeof...(T)));
  if (!tuple) return py::raised();
  // The fold over && converts the slots in order and stops at the first failure, leaving later
  // slots empty. PyTuple_SET_ITEM takes over each released reference.
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      auto converted = back(std::get<I>(parts));
      if (!converted) return false;
      PyTuple_SET_ITEM(tuple->get(), I, converted->release());
      return true;
    }() && ...);
  }(std::index_sequence_for<T...>{});
  if (!ok) return py::raised();
  return tuple;
}

// Hands back whatever kind K extracted, converted by the matching back overload. A test can then
// see the C++ value a Python argument turned into, e.g. the integer a Format became.
template <class K>
py::Result<Ref> echo(typename K::Value value) {
  return back(value);
}

// ---------------------------------------------------------------------------
// Converters

py::Result<Ref> field_roundtrip(Ref value) {
  // Converts a Python value to a FieldType and straight back, so a test can compare the result
  // with the input to check both converters.
  auto field = py_to_field_type(value.get());
  if (!field) return py::raised();
  return field_type_to_py(*field);
}

// Names the FieldType kind a Python value maps to. A value outside the listed cases gives "?".
const char* kind_name(types::FieldType::Kind kind) {
  using K = types::FieldType::Kind;
  switch (kind) {
    case K::String: return "String";
    case K::Integer: return "Integer";
    case K::Float: return "Float";
    case K::Number: return "Number";
    case K::Boolean: return "Boolean";
    case K::Object: return "Object";
    case K::Array: return "Array";
    case K::Set: return "Set";
    case K::Vector: return "Vector";
    case K::DateTime: return "DateTime";
    case K::UUID: return "UUID";
    case K::Decimal: return "Decimal";
    case K::Duration: return "Duration";
    case K::Binary: return "Binary";
    case K::Bytes: return "Bytes";
    case K::Null: return "Null";
  }
  return "?";
}

py::Result<Ref> field_kind(Ref value) {
  auto field = py_to_field_type(value.get());
  if (!field) return py::raised();
  return py::new_str(kind_name(field->kind()));
}

py::Result<Ref> record_roundtrip(Ref dict) {
  auto record = dict_to_record(dict.get());
  if (!record) return py::raised();
  // The record is converted back with record_to_dict, the reader the client uses for answers.
  return record_to_dict(*record);
}

// The record as the transport writes it in JSON.
py::Result<Ref> record_json(Ref dict) {
  auto record = dict_to_record(dict.get());
  if (!record) return py::raised();
  // Renders the record with codec::to_json, the JSON text a request body would carry.
  return py::new_str(codec::to_json(*record));
}

// A server-side value of any kind, described as (kind, JSON text), back to Python.
py::Result<types::FieldType> server_field(const std::string& kind, const json::Value& v) {
  // Each lambda checks the JSON shape for one group of kinds and reports a ValueError on a
  // mismatch. It runs only when its kind is chosen below.
  auto list_of = [&]() -> py::Result<types::FieldType::List> {
    if (!v.is_array()) return std::unexpected(py::value_error("expected an array"));
    types::FieldType::List items;
    for (const auto& item : v.as_array()) items.push_back(types::FieldType::from(item));
    return items;
  };
  auto decimal_of = [&]() -> py::Result<types::Decimal> {
    if (!v.is_string()) return std::unexpected(py::value_error("expected a string"));
    auto parsed = parse_decimal_text(v.as_string());
    if (!parsed) return std::unexpected(py::value_error(parsed.error()));
    return *parsed;
  };
  auto pair_of = [&]() -> py::Result<std::pair<std::int64_t, std::uint32_t>> {
    if (!v.is_array() || v.as_array().size() != 2) return std::unexpected(py::value_error("expected [seconds, nanos]"));
    const auto& a = v.as_array();
    // The parser may hold the seconds as unsigned or signed, so each case is read with its own
    // accessor before the value is stored as int64.
    const std::int64_t seconds = a[0].is_u64() ? static_cast<std::int64_t>(a[0].as_u64()) : a[0].as_i64();
    return std::pair{seconds, static_cast<std::uint32_t>(a[1].as_u64())};
  };
  // kind picks the constructor. "set" and "vector" take an array of plain JSON values, e.g. kind
  // "set" with "[1, 2]" gives a set of two numbers.
  if (kind == "set" || kind == "vector") {
    auto items = list_of();
    if (!items) return py::raised();
    return kind == "set" ? types::FieldType::set(std::move(*items)) : types::FieldType::vector(std::move(*items));
  }
  if (kind == "bytes") {
    types::FieldType::ByteVector bytes;
    // Each array item is read as an unsigned number and cast to one byte, e.g. [1, 255] gives the
    // two bytes 1 and 255.
    for (const auto& item : v.as_array()) bytes.push_back(static_cast<std::uint8_t>(item.as_u64()));
    return types::FieldType::bytes(std::move(bytes));
  }
  if (kind == "decimal" || kind == "number_decimal") {
    auto d = decimal_of();
    if (!d) return py::raised();
    // "decimal" gives a Decimal field; "number_decimal" wraps the same parsed value as a Number.
    return kind == "decimal" ? types::FieldType::decimal(*d) : types::FieldType::number(types::NumberValue(*d));
  }
  // number_integer keeps the value as a signed 64-bit integer whether the parser read it as
  // unsigned or signed.
  if (kind == "number_integer") return types::FieldType::number(types::NumberValue(v.is_u64() ? static_cast<std::int64_t>(v.as_u64()) : v.as_i64()));
  if (kind == "number_float") return types::FieldType::number(types::NumberValue(v.as_f64()));
  // Both kinds take [seconds, nanos]. A duration casts the seconds to unsigned, while a datetime
  // keeps them signed.
  if (kind == "duration" || kind == "datetime") {
    auto p = pair_of();
    if (!p) return py::raised();
    if (kind == "duration") return types::FieldType::duration(types::Duration{static_cast<std::uint64_t>(p->first), p->second});
    return types::FieldType::date_time(types::DateTime{p->first, p->second});
  }
  if (kind == "uuid") {
    auto uuid = types::Uuid::parse(v.as_string());
    if (!uuid) return std::unexpected(py::value_error("bad uuid"));
    return types::FieldType::uuid(*uuid);
  }
  // "plain" hands the JSON value to FieldType::from. Any other kind is a ValueError naming it.
  if (kind == "plain") return types::FieldType::from(v);
  return std::unexpected(py::value_error("unknown kind " + kind));
}

py::Result<Ref> server_value(std::string kind, std::string json_text) {
  auto parsed = json::parse(json_text);
  // Malformed JSON text raises ValueError with the parser's message before the kind is looked at.
  if (!parsed) return std::unexpected(py::value_error(parsed.error().to_string()));
  auto field = server_field(kind, *parsed);
  if (!field) return py::raised();
  return field_type_to_py(*field);
}

py::Result<Ref> to_json_text(Ref value) {
  auto json = py_to_json(value.get());
  if (!json) return py::raised();
  // py_to_json takes any value, while dict_to_json_text below takes only a dict. Both print
  // through json::to_string.
  return py::new_str(json::to_string(*json));
}

py::Result<Ref> dict_to_json_text(Ref dict) {
  auto json = dict_to_json(dict.get());
  if (!json) return py::raised();
  return py::new_str(json::to_string(*json));
}

py::Result<Ref> json_roundtrip(Ref value) {
  auto json = py_to_json(value.get());
  if (!json) return py::raised();
  // Goes through JSON and back, so only what JSON can carry survives the trip.
  return json_to_pydict(*json);
}

py::Result<Ref> from_json_text(std::string text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(py::value_error(parsed.error().to_string()));
  return json_to_pydict(*parsed);
}

// ---------------------------------------------------------------------------
// Errors and the bridge

py::Result<error::Error> client_error(const std::string& kind, const std::string& text, std::uint64_t number) {
  using error::Error;
  // Maps a kind name to an error::Error factory. number is the status code for "api", cut to 16
  // bits, and the value for "rate_limit". The other kinds ignore it.
  if (kind == "http") return Error::http(text);
  if (kind == "api") return Error::api(static_cast<std::uint16_t>(number), text);
  if (kind == "token_expired") return Error::token_expired();
  if (kind == "invalid_url") return Error::invalid_url(text);
  if (kind == "serialization") return Error::serialization(text);
  if (kind == "websocket") return Error::websocket(text);
  if (kind == "connection") return Error::connection(text);
  if (kind == "timeout") return Error::timeout();
  if (kind == "rate_limit") return Error::rate_limit(number);
  if (kind == "service_unavailable") return Error::service_unavailable(text);
  if (kind == "invalid_config") return Error::invalid_config(text);
  if (kind == "not_found") return Error::not_found();
  if (kind == "validation") return Error::validation(text);
  if (kind == "auth") return Error::auth(text);
  if (kind == "tool_execution") return Error::tool_execution(text);
  // An unknown kind raises ValueError synchronously, so no awaitable is made.
  return std::unexpected(py::value_error("unknown error kind " + kind));
}

// An awaitable that fails with map_client_err(context, error) of the given error.
py::Result<Ref> fail_with(std::string kind, std::string text, std::uint64_t number, std::string context) {
  auto error = client_error(kind, text, number);
  if (!error) return py::raised();
  // The coroutine finishes at once with the mapped error, so the awaitable fails on its first
  // completion. The mapping is done before start, in the call itself.
  auto body = [](ErrorValue value) -> Body { co_return Outcome(std::move(value)); };
  return Ref::checked(start(body(map_client_err(context, *error))));
}

// The Signed64 parameter lets the result value be negative, which the Unsigned kind would refuse.
py::Result<Ref> sleep(std::uint64_t millis, std::int64_t value) { return Ref::checked(start(sleep_body(millis, value))); }

// An awaitable whose result is the id of the thread that made the result object.
py::Result<Ref> result_thread() {
  auto body = []() -> Body {
    // The Outcome holds a function rather than an object, so PyThread_get_thread_ident runs
    // wherever the result is built, not where the body ran.
    co_return Outcome([]() -> PyObject* { return PyLong_FromUnsignedLong(PyThread_get_thread_ident()); });
  };
  return Ref::checked(start(body()));
}

// An awaitable whose result is a Python object converted from a record on the loop thread.
py::Result<Ref> echo_record(Ref dict) {
  // The dict is converted in the call, so a bad dict raises at once. The record is then moved into
  // the coroutine and only becomes a dict again when the result is built.
  auto record = dict_to_record(dict.get());
  if (!record) return py::raised();
  auto body = [](types::Record r) -> Body {
    co_return Outcome([r = std::move(r)]() -> PyObject* {
      auto converted = record_to_dict(r);
      return converted ? converted->release() : nullptr;
    });
  };
  return Ref::checked(start(body(std::move(*record))));
}

py::Result<Ref> bridge_counters() {
  const BridgeStats stats = bridge_stats();
  // s:L and s:n read long long and Py_ssize_t, which is why each counter is cast to match its
  // code.
  return Ref::checked(Py_BuildValue("{s:L,s:L,s:n}", "running_bodies", static_cast<long long>(stats.running_bodies),
                                    "pending_calls", static_cast<long long>(stats.pending_calls), "loops",
                                    static_cast<Py_ssize_t>(stats.loops)));
}

// Sets the read-ahead budget of large bodies (bytes, bytes, milliseconds);
// returns the previous limits in the same order, to be put back.
py::Result<Ref> read_budget(std::uint64_t large_body, std::uint64_t ahead, std::uint64_t stall_millis) {
  // All three limits are replaced together as one struct, with the byte counts cast to size_t and
  // the stall built from the milliseconds given.
  const auto old = net::set_read_budget_limits({.large_body = static_cast<std::size_t>(large_body),
                                                .ahead = static_cast<std::size_t>(ahead),
                                                .stall = std::chrono::milliseconds(stall_millis)});
  // The tuple follows the argument order, so passing it back into read_budget restores the earlier
  // limits.
  return Ref::checked(Py_BuildValue("(KKL)", static_cast<unsigned long long>(old.large_body),
                                    static_cast<unsigned long long>(old.ahead), static_cast<long long>(old.stall.count())));
}

py::Result<Ref> read_budget_counters() {
  const auto stats = net::read_budget_stats();
  // All three counters come from one read_budget_stats call, and each is cast to the unsigned long
  // long that K reads.
  return Ref::checked(Py_BuildValue("{s:K,s:K,s:K}", "held", static_cast<unsigned long long>(stats.held), "waiting",
                                    static_cast<unsigned long long>(stats.waiting), "waited",
                                    static_cast<unsigned long long>(stats.waited)));
}

py::Result<Ref> client_config(Ref object) {
  // core_client gives null for any object that is not a Client, which is reported with
  // not_an_instance naming Client.
  const client::Client* core = core_client(object.get());
  if (core == nullptr) return std::unexpected(py::not_an_instance(object.get(), "Client"));
  const auto& http = *core->http();
  const auto& cache = core->schema_cache()->config();
  return Ref::checked(Py_BuildValue(
      "{s:s,s:O,s:O,s:I,s:O,s:K,s:K}", "base_url", core->base_url().c_str(), "use_msgpack",
      http.use_msgpack() ? Py_True : Py_False, "should_retry", http.should_retry() ? Py_True : Py_False,
      "max_retries", static_cast<unsigned>(http.retry_policy().max_retries), "schema_cache",
      cache.enabled ? Py_True : Py_False, "schema_cache_ttl_secs", static_cast<unsigned long long>(cache.ttl.secs),
      "schema_cache_max", static_cast<unsigned long long>(cache.max_entries)));
}

// (version, primary-key alias) of a collection in the client's schema cache, or None.
py::Result<Ref> schema_cache_entry(Ref object, std::string collection) {
  const client::Client* core = core_client(object.get());
  if (core == nullptr) return std::unexpected(py::not_an_instance(object.get(), "Client"));
  // A collection with no cache entry gives None. s# passes the alias with its length, so the alias
  // needs no terminating null.
  auto entry = core->schema_cache()->entry(collection);
  if (!entry) return Ref::borrow(Py_None);
  return Ref::checked(Py_BuildValue("(Ks#)", static_cast<unsigned long long>(entry->version),
                                    entry->primary_key_alias.data(),
                                    static_cast<Py_ssize_t>(entry->primary_key_alias.size())));
}

py::Result<Ref> make_rate_limit_info(std::uint64_t limit, std::uint64_t remaining, std::int64_t reset) {
  // Lets tests build a RateLimitInfo with any values, including a negative reset through Signed64.
  return new_rate_limit_info(RateLimitValues{limit, remaining, reset});
}


// ---------------------------------------------------------------------------
// The conversions of a request and an answer without the network, for the
// conversion benchmark: the same steps the client runs, dicts to records to
// bytes and back, with the records as one array document.

py::Result<std::vector<types::Record>> records_of(PyObject* list) {
  // Each item must convert as a dict record, or the whole call fails with that item's error.
  auto items = py::kind::sequence_items(list);
  if (!items) return py::raised();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items->get());
  std::vector<types::Record> records;
  // Reserving n slots lets all records be moved in without reallocating.
  records.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto record = dict_to_record(PySequence_Fast_GET_ITEM(items->get(), i));
    if (!record) return py::raised();
    records.push_back(std::move(*record));
  }
  return records;
}

// JSON writing cannot fail here. MessagePack uses the Compact layout and can fail, becoming a
// ValueError with the codec's message.
py::Result<std::string> bytes_of(const std::vector<types::Record>& records, bool msgpack) {
  if (!msgpack) return codec::to_json(records);
  auto bytes = codec::to_msgpack(records, codec::MsgpackLayout::Compact);
  if (!bytes) return std::unexpected(py::value_error(bytes.error().message));
  return std::move(*bytes);
}

py::Result<std::vector<types::Record>> parsed_records(PyObject* data, bool msgpack) {
  char* raw = nullptr;
  Py_ssize_t size = 0;
  // Only a bytes object is accepted; anything else raises. The view borrows the object's buffer,
  // which stays alive for the call through the caller's reference.
  if (PyBytes_AsStringAndSize(data, &raw, &size) < 0) return py::raised();
  const std::string_view view(raw, static_cast<std::size_t>(size));
  auto records = msgpack ? codec::from_msgpack<std::vector<types::Record>>(view)
                         : codec::from_json<std::vector<types::Record>>(view);
  if (!records) return std::unexpected(py::value_error(records.error().message));
  return std::move(*records);
}

py::Result<Ref> dicts_of(const std::vector<types::Record>& records) {
  // The list is made at full size and filled with PyList_SET_ITEM, which takes each released dict.
  // On failure the Ref drops the list with its still-empty slots.
  auto list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return py::raised();
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto dict = record_to_dict(records[i]);
    if (!dict) return py::raised();
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), dict->release());
  }
  return list;
}

// The client's writing of request bodies: dicts straight to bytes.
py::Result<Ref> encode_records(Ref list, bool msgpack) {
  // Writes the dicts to bytes without building Record values first, the path
  // encode_records_by_writer is compared against.
  auto bytes = dicts_to_records_bytes(list.get(), msgpack ? Wire::Msgpack : Wire::Json);
  if (!bytes) return py::raised();
  return Ref::checked(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
}

// The same through records, which the direct writer must agree with.
py::Result<Ref> encode_records_by_writer(Ref list, bool msgpack) {
  auto records = records_of(list.get());
  if (!records) return py::raised();
  auto bytes = bytes_of(*records, msgpack);
  if (!bytes) return py::raised();
  return Ref::checked(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
}

// The client's reading of a find answer: JSON text to MessagePack (on a
// worker), then the list of dicts (on the loop thread); MessagePack answers
// take the second step alone.
py::Result<Ref> listed(std::expected<Ref, std::variant<py::Raised, codec::Error>> list) {
  // Folds the converters' two failure kinds into one. A pending Python error stays raised; a codec
  // error becomes ValueError with its message.
  if (list) return std::move(*list);
  if (const auto* error = std::get_if<codec::Error>(&list.error())) return std::unexpected(py::value_error(error->message));
  return py::raised();
}

py::Result<std::string_view> bytes_view(PyObject* data) {
  char* raw = nullptr;
  Py_ssize_t size = 0;
  // As in parsed_records, the view borrows the bytes object's buffer and is valid only while data
  // is held.
  if (PyBytes_AsStringAndSize(data, &raw, &size) < 0) return py::raised();
  return std::string_view(raw, static_cast<std::size_t>(size));
}

py::Result<Ref> decode_records(Ref data, bool msgpack) {
  auto view = bytes_view(data.get());
  if (!view) return py::raised();
  // JSON is first transcoded to MessagePack and read by the MessagePack reader. If transcoding
  // fails, the JSON reader gets the original text instead.
  if (msgpack) return listed(msgpack_records_to_python(*view));
  auto packed = codec::json_records_to_msgpack(*view);
  if (!packed) return listed(json_records_to_python(*view));
  return listed(msgpack_records_to_python(*packed));
}

// The two readings that the fast paths must agree with: the record reader
// then the dicts, and the fast MessagePack path alone (None where it leaves
// the bytes to the reader).
py::Result<Ref> decode_records_by_reader(Ref data, bool msgpack) {
  auto records = parsed_records(data.get(), msgpack);
  if (!records) return py::raised();
  // Goes through full Record values and then dicts, the slower route whose output the fast
  // decoders must match.
  return dicts_of(*records);
}

py::Result<Ref> decode_packed_fast(Ref data) {
  auto view = bytes_view(data.get());
  if (!view) return py::raised();
  auto list = packed_records_to_python(*view);
  if (list) return std::move(*list);
  // NotTaken means the fast path declined these bytes, which comes back as None instead of an
  // error. Any other failure stays raised.
  if (std::holds_alternative<NotTaken>(list.error())) return Ref::borrow(Py_None);
  return py::raised();
}

// One pass of each step of the client, timed apart, in nanoseconds: dicts to
// bytes (the request body), bytes to the compact form a worker reads an
// answer into (JSON text to MessagePack; nothing for MessagePack), that form
// to dicts (the loop thread's step).
py::Result<Ref> codec_phases(Ref list, bool msgpack) {
  using Clock = std::chrono::steady_clock;
  // Each interval is measured between two now() calls and includes the error checks inside it.
  auto ns = [](Clock::time_point a, Clock::time_point b) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
  };
  const auto t0 = Clock::now();
  auto bytes = dicts_to_records_bytes(list.get(), msgpack ? Wire::Msgpack : Wire::Json);
  if (!bytes) return py::raised();
  const auto t1 = Clock::now();
  std::string packed;
  // For MessagePack nothing is transcoded, so the middle interval only spans the empty branch.
  if (!msgpack) {
    auto transcoded = codec::json_records_to_msgpack(*bytes);
    if (!transcoded) return std::unexpected(py::value_error(transcoded.error().message));
    packed = std::move(*transcoded);
  }
  const auto t2 = Clock::now();
  // MessagePack request bytes are read back as they are; JSON bytes are read through their
  // transcoded form.
  auto dicts = listed(msgpack_records_to_python(msgpack ? *bytes : packed));
  if (!dicts) return py::raised();
  const auto t3 = Clock::now();
  // The three nanosecond counts come back as a tuple in step order: encode, transcode, decode.
  return Ref::checked(Py_BuildValue("(LLL)", ns(t0, t1), ns(t1, t2), ns(t2, t3)));
}

// The awaitable-method machinery without a Client: the rows below get the
// module as `self` and a dummy handle.
struct TestingOwner {
  static constexpr const char* class_name = "_testing";
  using Handle = int;
  // Every self maps to handle 0, since there is no Client to take a handle from.
  static int handle(PyObject*) { return 0; }
};

// Converts its record in the call (so a bad record raises there), then hands
// back (number, label, record) from the loop thread.
py::Result<Body> async_echo(std::string_view, int, std::uint64_t number, Ref dict, std::optional<std::string> label) {
  auto record = dict_to_record(dict.get());
  if (!record) return py::raised();
  auto body = [](std::uint64_t n, std::optional<std::string> l, types::Record r) -> Body {
    co_return Outcome([n, l = std::move(l), r = std::move(r)]() -> PyObject* {
      auto dict = record_to_dict(r);
      if (!dict) return nullptr;
      // A missing label becomes a new reference to None, so both branches hold one reference for N
      // to take. The dict is passed with O and keeps its own.
      PyObject* text = l ? PyUnicode_FromStringAndSize(l->data(), static_cast<Py_ssize_t>(l->size())) : Py_NewRef(Py_None);
      if (text == nullptr) return nullptr;
      return Py_BuildValue("(KNO)", static_cast<unsigned long long>(n), text, dict->get());
    });
  };
  // Returns the Body itself rather than an awaitable; the async_method row below is what starts
  // it.
  return body(number, std::move(label), std::move(*record));
}

// Registered with py::required, so value must be given even though None is an allowed value.
py::Result<Ref> required_optional(std::optional<bool> value) {
  if (!value) return Ref::borrow(Py_None);
  return back(*value);
}

// A signed 64-bit argument for the helpers above (no public method needs one).
struct Signed64 {
  using Value = std::int64_t;
  static py::Result<Value> extract(PyObject* arg) {
    // PyLong_AsLongLong also returns -1 for a real -1, so PyErr_Occurred tells the two apart. An
    // int outside the 64-bit range raises OverflowError.
    const long long value = PyLong_AsLongLong(arg);
    if (value == -1 && PyErr_Occurred()) return py::raised();
    return value;
  }
  // Only a required parameter may use this kind. from_default returns 0 without reading its
  // argument.
  static constexpr bool accepts(py::Default d) { return d.tag == py::Default::Tag::Required; }
  static Value from_default(py::Default) { return 0; }
};

// Each row binds a name, an empty docstring, the function and its parameter kinds in order.
// method_table turns the tuple into the PyMethodDef array the module is given.
constexpr auto helpers = std::tuple{
    py::module_function("text", "", &echo<Text>, py::param<Text>("value")),
    py::module_function("flag", "", &echo<Flag>, py::param<Flag>("value")),
    py::module_function("unsigned", "", &echo<Unsigned>, py::param<Unsigned>("value")),
    py::module_function("small_unsigned", "", &echo<SmallUnsigned>, py::param<SmallUnsigned>("value")),
    py::module_function("small_signed", "", &echo<SmallSigned>, py::param<SmallSigned>("value")),
    py::module_function("number", "", &echo<Number>, py::param<Number>("value")),
    py::module_function("single_precision", "", &echo<SinglePrecision>, py::param<SinglePrecision>("value")),
    py::module_function("dict", "", &echo<Dict>, py::param<Dict>("value")),
    py::module_function("list_of_text", "", &echo<ListOf<Text>>, py::param<ListOf<Text>>("value")),
    py::module_function("list_of_dict", "", &echo<ListOf<Dict>>, py::param<ListOf<Dict>>("value")),
    py::module_function("action_triples", "", &echo<ListOf<TupleOf<Text, Text, Object>>>,
                        py::param<ListOf<TupleOf<Text, Text, Object>>>("value")),
    py::module_function("text_dict_pair", "", &echo<TupleOf<Text, Dict>>, py::param<TupleOf<Text, Dict>>("value")),
    py::module_function("object", "", &echo<Object>, py::param<Object>("value")),
    py::module_function("format", "", &echo<Format>, py::param<Format>("value")),
    py::module_function("optional_unsigned", "", &echo<Optional<Unsigned>>, py::param<Optional<Unsigned>>("value")),
    py::module_function("field_roundtrip", "", &field_roundtrip, py::param<Object>("value")),
    py::module_function("field_kind", "", &field_kind, py::param<Object>("value")),
    py::module_function("record_roundtrip", "", &record_roundtrip, py::param<Dict>("value")),
    py::module_function("record_json", "", &record_json, py::param<Dict>("value")),
    py::module_function("server_value", "", &server_value, py::param<Text>("kind"), py::param<Text>("json")),
    py::module_function("to_json", "", &to_json_text, py::param<Object>("value")),
    py::module_function("dict_to_json", "", &dict_to_json_text, py::param<Dict>("value")),
    py::module_function("json_roundtrip", "", &json_roundtrip, py::param<Object>("value")),
    py::module_function("from_json", "", &from_json_text, py::param<Text>("text")),
    py::module_function("fail_with", "", &fail_with, py::param<Text>("kind"), py::param<Text>("text"),
                        py::param<Unsigned>("number"), py::param<Text>("context")),
    py::module_function("sleep", "", &sleep, py::param<Unsigned>("millis"), py::param<Signed64>("value")),
    py::module_function("result_thread", "", &result_thread),
    py::module_function("echo_record", "", &echo_record, py::param<Dict>("value")),
    py::module_function("bridge_stats", "", &bridge_counters),
    py::module_function("read_budget", "", &read_budget, py::param<Unsigned>("large_body"), py::param<Unsigned>("ahead"),
                        py::param<Unsigned>("stall_millis")),
    py::module_function("read_budget_stats", "", &read_budget_counters),
    py::module_function("client_config", "", &client_config, py::param<Object>("client")),
    py::module_function("schema_cache_entry", "", &schema_cache_entry, py::param<Object>("client"),
                        py::param<Text>("collection")),
    py::module_function("rate_limit_info", "", &make_rate_limit_info, py::param<Unsigned>("limit"),
                        py::param<Unsigned>("remaining"), py::param<Signed64>("reset")),
    py::module_function("required_optional", "", &required_optional,
                        py::param<Optional<Flag>>("value", py::required)),
    py::module_function("encode_records", "", &encode_records, py::param<Object>("records"), py::param<Flag>("msgpack")),
    py::module_function("decode_records", "", &decode_records, py::param<Object>("data"), py::param<Flag>("msgpack")),
    py::module_function("codec_phases", "", &codec_phases, py::param<Object>("records"), py::param<Flag>("msgpack")),
    py::module_function("empty_websocket_client", "", &new_empty_websocket_client),
    py::module_function("decode_records_by_reader", "", &decode_records_by_reader, py::param<Object>("data"),
                        py::param<Flag>("msgpack")),
    py::module_function("encode_records_by_writer", "", &encode_records_by_writer, py::param<Object>("records"),
                        py::param<Flag>("msgpack")),
    py::module_function("decode_packed_fast", "", &decode_packed_fast, py::param<Object>("data")),
    async_method<TestingOwner>("async_echo", "Echo failed", "", &async_echo, py::param<Unsigned>("value"),
                               py::param<Dict>("record"), py::param<Optional<Text>>("label")),
};

}  // namespace

py::Result<Ref> make_testing_namespace(PyObject* module) {
  auto module_name = Ref::checked(PyModule_GetNameObject(module));
  if (!module_name) return py::raised();
  auto name = py::utf8(module_name->get());
  if (!name) return py::raised();
  // The helper module is named after the host module with "._testing" added, e.g.
  // _marlune_client._testing.
  auto testing = Ref::checked(PyModule_New((std::string(*name) + "._testing").c_str()));
  if (!testing) return py::raised();
  // The functions go into a fresh module, which is returned for the caller to attach. A failed add
  // drops the module through its Ref.
  if (PyModule_AddFunctions(testing->get(), py::method_table<helpers>()) < 0) return py::raised();
  return testing;
}

}  // namespace marlune::python
