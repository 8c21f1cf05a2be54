// Python values to records and JSON values, and back. All of these run with
// the GIL held: the towards-C++ direction in the method wrappers (a bad value
// raises at the call), the towards-Python direction on the event loop's
// thread when an awaitable is completed.
//
// Nesting is bounded: towards the server a value nested deeper than the
// client writes (codec::kMaxValueDepth levels), or one that holds itself, is
// refused at the call (a ValueError naming the limit), since the answers that
// carry it back could not be read; towards Python the bound only guards the
// native stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/records.hpp"
#include "codec/json_value.hpp"
#include "py/core.hpp"
#include "model/field_type.hpp"

namespace marlune::python {

// What a value nested deeper than codec::kMaxValueDepth raises.
enum class TooDeep : bool {
  ValueError,      // a ValueError naming the nesting limit
  JsonParseError,  // RuntimeError "JSON parse error: recursion limit exceeded", the stored value's own text
};

// ---------------------------------------------------------------------------
// Records

// One Python value as a field value: bool, Decimal, str, int (64-bit, or a
// float when it is one exactly), float, None, bytes, bytearray, datetime,
// UUID, set, frozenset, list, dict; numbers that are no int or float as the
// JSON values take them (numpy's, a Fraction). Anything else is a ValueError
// "Unsupported Python type: '{name}'".
py::Result<types::FieldType> py_to_field_type(PyObject* value);
// A dict (or subclass) as a record; keys must be str.
py::Result<types::Record> dict_to_record(PyObject* dict);
py::Result<py::Ref> field_type_to_py(const types::FieldType& value);
py::Result<py::Ref> record_to_dict(const types::Record& record);

// A dict (or subclass) straight to the bytes of its record, JSON text or
// MessagePack, without building the record: the same bytes, errors and
// nesting limit as dict_to_record followed by the record writer.
enum class Wire : bool { Json, Msgpack };
py::Result<std::string> dict_to_record_bytes(PyObject* dict, Wire wire);
// A sequence of such dicts as one array of records (any other item is a
// TypeError naming dict).
py::Result<std::string> dicts_to_records_bytes(PyObject* sequence, Wire wire);

// The JSON text of a list of records straight to a list of dicts, without
// building the records first: the same values, key order and errors as
// reading the records and converting each. A text that is not a list of
// records gives the reader's error; a Python failure is raised (py::Raised).
std::expected<py::Ref, std::variant<py::Raised, codec::Error>> json_records_to_python(std::string_view text);

// MessagePack bytes of a list of records straight to a list of dicts, with
// the values, key order and errors of reading the records and converting
// each. MessagePack answers come this way, and so do JSON answers once a
// worker has turned their text into MessagePack (codec::json_records_to_msgpack).
// Bytes that are not a list of records give the record reader's error; a
// Python failure is raised (py::Raised).
std::expected<py::Ref, std::variant<py::Raised, codec::Error>> msgpack_records_to_python(std::string_view bytes);

// The fast path of the above, which takes only the plain forms (str keys;
// nil, booleans, integers, floats, UTF-8 str, arrays and maps) and answers
// NotTaken for anything else, for the record reader to judge.
struct NotTaken {};
std::expected<py::Ref, std::variant<py::Raised, NotTaken>> packed_records_to_python(std::string_view bytes);

// The str of a field name, shared while it stays in a small cache.
py::Result<py::Ref> field_name(std::string_view name);
// The same as a borrowed reference, valid until the next call (nullptr with
// an exception set): for storing it at once, where the new reference of
// field_name would only be released again.
PyObject* cached_field_name(std::string_view name);

// ---------------------------------------------------------------------------
// JSON

// One Python value as JSON, for every argument the module sends as JSON.
// Only the kinds JSON has are taken, subclasses included: None, bool, int
// (within 64 bits, signed or unsigned), finite float, str, list, and dict
// with str keys (objects are written with sorted keys); and the numbers that
// are none of these, by the same rules as records: numpy's booleans as bool,
// anything with __index__ (numpy's integers) as int, anything else with
// __float__ (numpy's floats, a Fraction, a 0-d float array, whose __index__
// refuses) as float. Refused, never sent as null or as a guess: any other
// object, a tuple, set, Decimal, datetime, UUID, ndarray or complex number
// included (TypeError "Object of type '{name}' is not JSON serializable: ..."
// saying what to pass instead); an int beyond 64 bits (OverflowError); a NaN
// or infinite float (ValueError); a dict key that is not a str (TypeError).
// AsNull is for lookups that send nothing: whatever has no JSON form reads
// as null there.
enum class Unknown : bool { Refuse, AsNull };
py::Result<json::Value> py_to_json(PyObject* value, Unknown unknown = Unknown::Refuse);
// A dict (or subclass) as a JSON object; unknown kinds are refused.
py::Result<json::Value> dict_to_json(PyObject* dict, TooDeep too_deep = TooDeep::ValueError);
// The same rules; the name used where a definition dict is sent as it is.
inline py::Result<json::Value> pydict_to_json(PyObject* dict) { return dict_to_json(dict); }
// Objects become dicts in key order; integers stay exact.
py::Result<py::Ref> json_to_pydict(const json::Value& value);

// ---------------------------------------------------------------------------
// Chat

// The attachments argument of the chat-message methods: None gives none; a
// list (or subclass) of dicts with str "mime_type" and "data" gives them in
// order, other keys ignored. Anything else is a ValueError ("attachments must
// be a list of dicts", "each attachment must be a dict", "attachment missing
// 'mime_type'", "attachment missing 'data'") or the TypeError of a value that
// is no str.
py::Result<std::optional<std::vector<chat::Attachment>>> py_to_attachments(PyObject* value);
// The replies as dicts, keys in a fixed order: chat_id, message_id,
// responses, execution_time_ms, then token_usage when sent (each count an
// int or None); messages, total, skip, returned, then limit when sent;
// sessions (chat_id, created_at, updated_at, llm_provider, llm_model,
// message_count, then title and system_prompt when set), total, returned.
py::Result<py::Ref> chat_response_to_dict(const chat::ChatResponse& response);
py::Result<py::Ref> get_messages_response_to_dict(const chat::GetMessagesResponse& page);
py::Result<py::Ref> list_sessions_response_to_dict(const chat::ListSessionsResponse& list);

// ---------------------------------------------------------------------------
// Scalars shared by both directions

// The checks behind them: Decimal, datetime, UUID (subclasses included).
bool is_decimal(PyObject* value);
bool is_datetime(PyObject* value);
bool is_uuid(PyObject* value);

py::Result<types::Decimal> decimal_from_py(PyObject* value);
py::Result<types::DateTime> date_time_from_py(PyObject* value);
py::Result<types::Uuid> uuid_from_py(PyObject* value);

py::Result<py::Ref> decimal_to_py(const types::Decimal& value);
py::Result<py::Ref> date_time_to_py(const types::DateTime& value);
py::Result<py::Ref> uuid_to_py(const types::Uuid& value);
py::Result<py::Ref> duration_to_py(const types::Duration& value);

// Decimal text as Python writes it: plain ("-1.50"), or scientific ("1.5E+3")
// with digits beyond 28 places rounded half-even. The error is a description.
std::expected<types::Decimal, std::string> parse_decimal_text(std::string_view text);

// An int that fits no signed 64-bit integer, as a float when that float is
// exactly the same number; nullopt when it lies beyond every float;
// otherwise OverflowError, so no value is silently rounded. The error says
// what to pass instead: float(value) for the nearest float, or text for the
// exact digits (a record takes a Decimal as well, a JSON value only a str).
enum class ExactDigits : bool { DecimalOrStr, Str };
py::Result<std::optional<double>> exact_float_of_int(PyObject* integer, ExactDigits exact_digits);

}  // namespace marlune::python
