// Rows of WebSocketClient's methods, with their bodies, and Client.websocket.
//
// Two shapes of row share the class. The record operations (ws_*) build
// their whole request payload first, so every argument error is raised before
// the empty-handle check; they then go through one request step (send_crud),
// whose context names the request type. Every other row checks the handle
// right after extraction and converts afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "client_access.hpp"
#include "codec/json_value.hpp"
#include "convert/convert.hpp"
#include "methods/async_methods.hpp"
#include "methods/outcomes.hpp"
#include "methods/params.hpp"
#include "py/methods.hpp"
#include "websocket/client.hpp"
#include "websocket_access.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

using websocket::ClientToolDefinition;
using websocket::WebSocketClient;
using Handle = WebSocketOwner::Handle;
using ToolTuple = std::tuple<std::string, std::string, Ref>;
using Tool = TupleOf<Text, Text, Object>;
using row_params::bypass_ripple;
using row_params::collection;
using row_params::id;

// ---------------------------------------------------------------------------
// Conversions made at the call

// The text of the pending Python exception, which is cleared: the converters'
// errors are re-raised inside a message of the method's own.
std::string take_pending_text() {
  // If no exception is pending, "unknown error" stands in its place so the wrapping message is
  // never left blank.
  Ref exception = py::fetch_exception();
  if (!exception) return "unknown error";
  // str() on the exception can itself raise. That new error is cleared so it does not stay pending
  // under the runtime_error raised by the caller, and the exception's type name is used instead.
  auto text = Ref::checked(PyObject_Str(exception.get()));
  if (!text) {
    PyErr_Clear();
    return py::type_name(exception.get());
  }
  // A str that has no UTF-8 form is handled the same way: clear the error and fall back to the
  // type name.
  auto view = py::utf8(text->get());
  if (!view) {
    PyErr_Clear();
    return py::type_name(exception.get());
  }
  return std::string(*view);
}

// record, filter, sort and schema are taken as any object and must be a dict
// (or subclass); the type error names the expected type, not the argument.
py::Result<json::Value> dict_value(const Ref& value) { return dict_to_json(value.get()); }

// An optional dict argument: None leaves it out.
py::Result<std::optional<json::Value>> optional_dict_value(const Ref& value) {
  // None gives an empty optional, so the caller's put_if leaves the key out of the payload. Any
  // other object must convert as a dict, or the converter's error stays pending.
  if (value.get() == Py_None) return std::optional<json::Value>{};
  auto converted = dict_value(value);
  if (!converted) return py::raised();
  return std::optional<json::Value>(std::move(*converted));
}

// Each tuple's parameters as JSON, in order. A value with no JSON form is
// refused (never sent as null), naming the tool.
py::Result<std::vector<ClientToolDefinition>> tool_definitions(std::vector<ToolTuple> tools) {
  // Tools come in by value, so the name and description strings can be moved into the definitions.
  // The name is still read for the error message before it is moved.
  std::vector<ClientToolDefinition> out;
  out.reserve(tools.size());
  for (auto& [name, description, parameters] : tools) {
    // For example, a tool named "search" whose parameters cannot convert raises "Failed to convert
    // tool parameters for 'search': " followed by the converter's own message. That pending error
    // has already been taken and cleared by take_pending_text.
    auto converted = py_to_json(parameters.get());
    if (!converted)
      return std::unexpected(
          py::runtime_error("Failed to convert tool parameters for '" + name + "': " + take_pending_text()));
    out.push_back(ClientToolDefinition{std::move(name), std::move(description), std::move(*converted)});
  }
  return out;
}

// Adds key only when the optional holds a value, so an absent argument is left out of the payload
// rather than sent as null.
template <class T>
void put_if(json::Object& payload, const char* key, std::optional<T> value) {
  if (value) payload.insert(key, json::Value(std::move(*value)));
}

// Turns the id and field lists into a JSON array of strings, keeping their order.
json::Value text_array(std::vector<std::string> texts) {
  json::Array array;
  array.reserve(texts.size());
  for (std::string& text : texts) array.emplace_back(std::move(text));
  return array;
}

// ---------------------------------------------------------------------------
// The request step of the record operations

// The contexts of these rows read "WS {type} failed": the request type sent
// is the middle of the row's own context, so the two cannot disagree.
constexpr std::string_view request_type(std::string_view context) {
  // Every context passed here must start with "WS " and end with " failed". Example: "WS
  // BatchInsert failed" has 21 characters, so substr(3, 21 - 3 - 7 = 11) gives "BatchInsert".
  constexpr std::string_view head = "WS ", tail = " failed";
  return context.substr(head.size(), context.size() - head.size() - tail.size());
}
static_assert(request_type("WS Insert failed") == "Insert");

// Sends the request type taken from the context together with the built payload. The data from a
// successful send_crud is returned through json_result.
Body crud_body(std::string_view context, WebSocketClient ws, json::Object payload) {
  auto data = co_await ws.send_crud(request_type(context), std::move(payload));
  if (!data) co_return failed(context, data.error());
  co_return json_result(std::move(*data));
}

// The empty-handle check runs only here, after the caller has finished every argument conversion.
// A bad argument is therefore reported before a missing connection.
py::Result<Body> send_crud(std::string_view context, Handle ws, json::Object payload) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  return crud_body(context, std::move(*ws), std::move(payload));
}

// ---------------------------------------------------------------------------
// Record operations: each builds its payload, then the shared step

py::Result<Body> ws_insert(std::string_view context, Handle ws, std::string collection, Ref record,
                           std::optional<bool> bypass_ripple) {
  // Converting the record can raise a type error. It must happen before send_crud so that this
  // error wins over the empty-handle error.
  auto converted = dict_value(record);
  if (!converted) return py::raised();
  json::Object payload{{"collection", std::move(collection)}, {"record", std::move(*converted)}};
  put_if(payload, "bypass_ripple", bypass_ripple);
  return send_crud(context, std::move(ws), std::move(payload));
}

// filter and sort are optional dicts, and None leaves them out. limit and skip are included only
// when they are given.
py::Result<Body> ws_query(std::string_view context, Handle ws, std::string collection, Ref filter, Ref sort,
                          std::optional<std::uint64_t> limit, std::optional<std::uint64_t> skip) {
  auto filter_value = optional_dict_value(filter);
  if (!filter_value) return py::raised();
  auto sort_value = optional_dict_value(sort);
  if (!sort_value) return py::raised();
  json::Object payload{{"collection", std::move(collection)}};
  put_if(payload, "filter", std::move(*filter_value));
  put_if(payload, "sort", std::move(*sort_value));
  put_if(payload, "limit", limit);
  put_if(payload, "skip", skip);
  return send_crud(context, std::move(ws), std::move(payload));
}

// Needs no conversion: the payload is just the collection and the id.
py::Result<Body> ws_find_by_id(std::string_view context, Handle ws, std::string collection, std::string id) {
  return send_crud(context, std::move(ws), json::Object{{"collection", std::move(collection)}, {"id", std::move(id)}});
}

// The payload carries collection, id and the converted record. bypass_ripple is added only when it
// is set.
py::Result<Body> ws_update(std::string_view context, Handle ws, std::string collection, std::string id, Ref record,
                           std::optional<bool> bypass_ripple) {
  auto converted = dict_value(record);
  if (!converted) return py::raised();
  json::Object payload{{"collection", std::move(collection)}, {"id", std::move(id)}, {"record", std::move(*converted)}};
  put_if(payload, "bypass_ripple", bypass_ripple);
  return send_crud(context, std::move(ws), std::move(payload));
}

// Delete has nothing to convert, so it goes straight to the shared request step.
py::Result<Body> ws_delete(std::string_view context, Handle ws, std::string collection, std::string id,
                           std::optional<bool> bypass_ripple) {
  json::Object payload{{"collection", std::move(collection)}, {"id", std::move(id)}};
  put_if(payload, "bypass_ripple", bypass_ripple);
  return send_crud(context, std::move(ws), std::move(payload));
}

py::Result<Body> ws_batch_insert(std::string_view context, Handle ws, std::string collection, Ref records,
                                 std::optional<bool> bypass_ripple) {
  // The parameter is a plain object, so the list check is made here. PyList_Check also accepts
  // list subclasses.
  if (!PyList_Check(records.get())) return std::unexpected(py::not_an_instance(records.get(), "list"));
  // A snapshot: converting an item may run Python code that changes the list.
  auto items = Ref::checked(PyList_AsTuple(records.get()));
  if (!items) return py::raised();
  json::Array converted;
  converted.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items->get())));
  // Each item must be a dict. The first one that fails to convert stops the call with its error
  // pending, and nothing is sent.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items->get()); ++i) {
    auto record = dict_to_json(PyTuple_GET_ITEM(items->get(), i));
    if (!record) return py::raised();
    converted.push_back(std::move(*record));
  }
  json::Object payload{{"collection", std::move(collection)}, {"records", std::move(converted)}};
  put_if(payload, "bypass_ripple", bypass_ripple);
  return send_crud(context, std::move(ws), std::move(payload));
}

py::Result<Body> ws_batch_delete(std::string_view context, Handle ws, std::string collection,
                                 std::vector<std::string> ids, std::optional<bool> bypass_ripple) {
  // The ids are already extracted as text, so only the JSON array is built here.
  json::Object payload{{"collection", std::move(collection)}, {"ids", text_array(std::move(ids))}};
  put_if(payload, "bypass_ripple", bypass_ripple);
  return send_crud(context, std::move(ws), std::move(payload));
}

py::Result<Body> ws_batch_update(std::string_view context, Handle ws, std::string collection,
                                 std::vector<std::tuple<std::string, Ref>> updates, std::optional<bool> bypass_ripple) {
  json::Array pairs;
  pairs.reserve(updates.size());
  // Each (id, record) pair is sent as a two-element JSON array. For example, ("a1", {"x": 1})
  // becomes ["a1", {"x": 1}].
  for (auto& [update_id, record] : updates) {
    auto converted = dict_value(record);
    if (!converted) return py::raised();
    pairs.emplace_back(json::Array{json::Value(std::move(update_id)), std::move(*converted)});
  }
  json::Object payload{{"collection", std::move(collection)}, {"updates", std::move(pairs)}};
  put_if(payload, "bypass_ripple", bypass_ripple);
  return send_crud(context, std::move(ws), std::move(payload));
}

py::Result<Body> ws_text_search(std::string_view context, Handle ws, std::string collection, std::string query,
                                std::optional<std::vector<std::string>> fields, std::optional<std::uint64_t> limit) {
  json::Object payload{{"collection", std::move(collection)}, {"query", std::move(query)}};
  // The options object goes into the payload only when it ends up non-empty. With just a query,
  // the payload holds collection and query; with limit=5 it also holds "options": {"limit": 5}.
  json::Object options;
  if (fields) options.insert("fields", text_array(std::move(*fields)));
  put_if(options, "limit", limit);
  if (!options.empty()) payload.insert("options", std::move(options));
  return send_crud(context, std::move(ws), std::move(payload));
}

py::Result<Body> ws_distinct_values(std::string_view context, Handle ws, std::string collection, std::string field,
                                    Ref filter) {
  // An absent or None filter is left out of the payload.
  auto filter_value = optional_dict_value(filter);
  if (!filter_value) return py::raised();
  json::Object payload{{"collection", std::move(collection)}, {"field", std::move(field)}};
  put_if(payload, "filter", std::move(*filter_value));
  return send_crud(context, std::move(ws), std::move(payload));
}

py::Result<Body> ws_update_with_action(std::string_view context, Handle ws, std::string collection, std::string id,
                                       std::string action, std::string field, Ref value) {
  json::Object payload{{"action", std::move(action)},
                       {"collection", std::move(collection)},
                       {"field", std::move(field)},
                       {"id", std::move(id)}};
  // A None value leaves "value" out, so it is never sent as null. Any other object goes through
  // py_to_json, not only a dict.
  if (value.get() != Py_None) {
    auto converted = py_to_json(value.get());
    if (!converted) return py::raised();
    payload.insert("value", std::move(*converted));
  }
  return send_crud(context, std::move(ws), std::move(payload));
}

py::Result<Body> ws_create_collection(std::string_view context, Handle ws, std::string name, Ref schema) {
  auto schema_value = optional_dict_value(schema);
  if (!schema_value) return py::raised();
  // Unlike the other optional dicts, a missing schema is not dropped: it is sent as an empty JSON
  // object.
  json::Object payload{{"name", std::move(name)},
                       {"schema", schema_value->has_value() ? std::move(**schema_value) : json::Value(json::Object{})}};
  return send_crud(context, std::move(ws), std::move(payload));
}

// Sends an empty payload. The request type comes from the row's context "WS GetCollections
// failed", which gives "GetCollections".
py::Result<Body> ws_list_collections(std::string_view context, Handle ws) {
  return send_crud(context, std::move(ws), json::Object{});
}

// The collection to delete is named by "name", not "collection".
py::Result<Body> ws_delete_collection(std::string_view context, Handle ws, std::string name) {
  return send_crud(context, std::move(ws), json::Object{{"name", std::move(name)}});
}

// ---------------------------------------------------------------------------
// find_all, subscriptions, chat, completions, close: the handle is checked
// first, then the arguments converted.

// The body of an operation that answers nothing: None, or its error under
// the context. `start(ws)` makes the operation; the body owns both.
template <class Start>
Body unit_body(std::string_view context, WebSocketClient ws, Start start) {
  // Every start lambda passed in moves its captures into the client call, so the operation is
  // started exactly once per body.
  auto done = co_await start(ws);
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// Results go through records_result rather than json_result, unlike the ws_* record operations.
Body find_all_body(std::string_view context, WebSocketClient ws, std::string collection) {
  auto records = co_await ws.find_all(std::move(collection));
  if (!records) co_return failed(context, records.error());
  co_return records_result(std::move(*records));
}

// The handle is checked before the body is made. The collection was already extracted, so there is
// nothing left to convert.
py::Result<Body> find_all(std::string_view context, Handle ws, std::string collection) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  return find_all_body(context, std::move(*ws), std::move(collection));
}

// A successful subscribe yields the receiving end registered for this collection, which is wrapped
// as a SubscriptionReceiver.
Body subscribe_body(std::string_view context, WebSocketClient ws, std::string collection,
                    std::optional<std::string> filter_field, std::optional<std::string> filter_value) {
  auto receiver = co_await ws.subscribe(std::move(collection), std::move(filter_field), std::move(filter_value));
  if (!receiver) co_return failed(context, receiver.error());
  co_return SubscriptionReceiverClass::result(std::move(*receiver));
}

py::Result<Body> subscribe(std::string_view context, Handle ws, std::string collection,
                           std::optional<std::string> filter_field, std::optional<std::string> filter_value) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  return subscribe_body(context, std::move(*ws), std::move(collection), std::move(filter_field),
                        std::move(filter_value));
}

// Never raises: the local subscriptions go whatever happens to the frame.
Body unsubscribe_body(WebSocketClient ws, std::string collection) {
  // The result of unsubscribe is not looked at; the body always resolves to None.
  co_await ws.unsubscribe(std::move(collection));
  co_return Outcome::none();
}

// The context is unused, matching the row's empty context string.
py::Result<Body> ws_unsubscribe(std::string_view, Handle ws, std::string collection) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  return unsubscribe_body(std::move(*ws), std::move(collection));
}

// The stream receiver from a successful send is wrapped as a ChatStreamReceiver.
Body chat_send_body(std::string_view context, WebSocketClient ws, std::string chat_id, std::string message,
                    websocket::ChatSendOptions options) {
  auto receiver = co_await ws.chat_send_with_tools(std::move(chat_id), std::move(message), std::move(options));
  if (!receiver) co_return failed(context, receiver.error());
  co_return ChatStreamReceiverClass::result(std::move(*receiver));
}

py::Result<Body> chat_send(std::string_view context, Handle ws, std::string chat_id, std::string message,
                           std::optional<std::vector<ToolTuple>> client_tools, std::optional<std::uint32_t> max_iterations,
                           std::optional<std::vector<std::string>> confirm_tools,
                           std::optional<std::vector<std::string>> exclude_tools) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  // client_tools starts empty and is filled only when tools are given. The handle is checked
  // first, so a missing connection is reported before a bad tool definition.
  websocket::ChatSendOptions options{{}, max_iterations, std::move(confirm_tools), std::move(exclude_tools)};
  if (client_tools) {
    auto tools = tool_definitions(std::move(*client_tools));
    if (!tools) return py::raised();
    options.client_tools = std::move(*tools);
  }
  return chat_send_body(context, std::move(*ws), std::move(chat_id), std::move(message), std::move(options));
}

// All tool definitions are converted before anything is sent. One tool that fails leaves none of
// them registered.
py::Result<Body> register_client_tools(std::string_view context, Handle ws, std::string chat_id,
                                       std::vector<ToolTuple> tools) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  auto definitions = tool_definitions(std::move(tools));
  if (!definitions) return py::raised();
  return unit_body(context, std::move(*ws),
                   [chat_id = std::move(chat_id), tools = std::move(*definitions)](const WebSocketClient& c) mutable {
                     return c.register_client_tools(std::move(chat_id), std::move(tools));
                   });
}

py::Result<Body> send_tool_result(std::string_view context, Handle ws, std::string chat_id, std::string call_id,
                                  bool success, Ref result, std::optional<std::string> error) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  // The result field starts empty. A None result leaves it empty, and any other object must
  // convert to JSON or the call raises "Failed to convert tool result: ..." with the converter's
  // text.
  websocket::ToolResult tool_result{std::move(chat_id), std::move(call_id), success, std::nullopt, std::move(error)};
  if (result.get() != Py_None) {
    auto converted = py_to_json(result.get());
    if (!converted) return std::unexpected(py::runtime_error("Failed to convert tool result: " + take_pending_text()));
    tool_result.result = std::move(*converted);
  }
  return unit_body(context, std::move(*ws), [result = std::move(tool_result)](const WebSocketClient& c) mutable {
    return c.send_tool_result(std::move(result));
  });
}

// Only the chat id is needed; the body resolves to None once the cancel has been sent.
py::Result<Body> cancel_chat(std::string_view context, Handle ws, std::string chat_id) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  return unit_body(context, std::move(*ws), [chat_id = std::move(chat_id)](const WebSocketClient& c) mutable {
    return c.cancel_chat(std::move(chat_id));
  });
}

// Never raises, also on a client that never connected.
Body close_body(WebSocketClient ws) {
  // Whatever close reports is ignored, and the body always resolves to None.
  co_await ws.close();
  co_return Outcome::none();
}

// An empty handle still raises here, before any body exists. The context is unused, matching the
// row's empty context string.
py::Result<Body> close(std::string_view, Handle ws) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  return close_body(std::move(*ws));
}

Body raw_completion_body(std::string_view context, WebSocketClient ws, websocket::RawCompletionArgs args) {
  auto content = co_await ws.raw_completion(std::move(args));
  if (!content) co_return failed(context, content.error());
  // The callable builds the dict {"content": text}. If creating the str or the dict, or setting
  // the key, fails, it returns null and leaves that Python error as the outcome.
  co_return Outcome([content = std::move(*content)]() -> PyObject* {
    auto text = py::new_str(content);
    if (!text) return nullptr;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItemString(dict.get(), "content", text->get()) < 0) return nullptr;
    return dict.release();
  });
}

// Only the handle is checked; provider, model and max_tokens stay optional and are passed to
// RawCompletionArgs as they are.
py::Result<Body> raw_completion(std::string_view context, Handle ws, std::string system_prompt, std::string message,
                                std::optional<std::string> provider, std::optional<std::string> model,
                                std::optional<std::int32_t> max_tokens) {
  if (!ws) return std::unexpected(websocket_not_initialized());
  return raw_completion_body(context, std::move(*ws),
                             websocket::RawCompletionArgs{std::move(system_prompt), std::move(message),
                                                          std::move(provider), std::move(model), max_tokens});
}

// ---------------------------------------------------------------------------
// The method table, in the order the class lists its methods

consteval py::Param<Object> optional_object(const char* name) { return py::param<Object>(name, py::defaults_to_none); }
// Optional list-of-text parameter, used for confirm_tools, exclude_tools and fields.
consteval py::Param<Optional<ListOf<Text>>> text_list(const char* name) {
  return py::param<Optional<ListOf<Text>>>(name);
}

// Each ws_* row's context must follow the form "WS {type} failed", since request_type reads the
// request type sent to the server out of it. The two rows with an empty context, ws_unsubscribe
// and close, ignore their context.
constexpr auto methods = std::tuple{
    async_method<WebSocketOwner>("find_all", "WebSocket find_all failed",
                                 "Find all records in a collection via WebSocket", &find_all, collection),
    async_method<WebSocketOwner>("subscribe", "Subscribe failed",
                                 "Subscribe to mutation notifications on a collection.\nReturns a SubscriptionReceiver "
                                 "for receiving events.",
                                 &subscribe, collection, py::param<Optional<Text>>("filter_field"),
                                 py::param<Optional<Text>>("filter_value")),
    async_method<WebSocketOwner>(
        "ws_unsubscribe", "",
        "Stop receiving mutation notifications for a collection.\n\nIntentional teardown: drops the local "
        "subscription (so a held\nSubscriptionReceiver stops being fed) and sends a best-effort\n`Unsubscribe` frame to "
        "the server so it stops streaming this collection\non this connection. Safe to call for a collection that is "
        "not currently\nsubscribed (no-op).",
        &ws_unsubscribe, collection),
    async_method<WebSocketOwner>(
        "chat_send", "Chat send failed",
        "Send a chat message and receive streaming responses.\nReturns a ChatStreamReceiver for receiving events.",
        &chat_send, py::param<Text>("chat_id"), py::param<Text>("message"),
        py::param<Optional<ListOf<Tool>>>("client_tools"), py::param<Optional<SmallUnsigned>>("max_iterations"),
        text_list("confirm_tools"), text_list("exclude_tools")),
    async_method<WebSocketOwner>("register_client_tools", "Register tools failed",
                                 "Register client-side tools for a chat session.", &register_client_tools,
                                 py::param<Text>("chat_id"), py::param<ListOf<Tool>>("tools")),
    async_method<WebSocketOwner>("send_tool_result", "Send tool result failed",
                                 "Send a tool result back to the server during a chat stream.", &send_tool_result,
                                 py::param<Text>("chat_id"), py::param<Text>("call_id"), py::param<Flag>("success"),
                                 optional_object("result"), py::param<Optional<Text>>("error")),
    async_method<WebSocketOwner>(
        "cancel_chat", "Cancel chat failed",
        "Cancel an in-flight streaming chat (fire-and-forget).\n\nArgs:\n    chat_id: The chat whose generation should "
        "be cancelled.",
        &cancel_chat, py::param<Text>("chat_id")),
    async_method<WebSocketOwner>(
        "close", "",
        "Close the WebSocket connection and stop the dispatcher.\n\nRejects any in-flight requests and tears down the "
        "socket so long-lived\napps can release it deterministically rather than waiting for GC. After\nclose() the "
        "client must not be reused. Mirrors the close()/Close()\nexposed by the other WebSocket clients.",
        &close),
    async_method<WebSocketOwner>(
        "raw_completion", "WebSocket raw_completion failed",
        "Stateless raw LLM completion via WebSocket.\n\nSends a RawComplete message over the persistent WSS "
        "connection.\nPreferred over HTTP: the persistent WSS connection is already\nauthenticated and won't be killed "
        "by reverse proxy timeouts.\n\nArgs:\n    system_prompt: System instructions for the LLM\n    message: User "
        "message to send\n    provider: LLM provider (optional)\n    model: Model name (optional)\n    max_tokens: "
        "Maximum tokens (optional)\n\nReturns:\n    dict with \"content\" key containing the LLM response text",
        &raw_completion, py::param<Text>("system_prompt"), py::param<Text>("message"),
        py::param<Optional<Text>>("provider"), py::param<Optional<Text>>("model"),
        py::param<Optional<SmallSigned>>("max_tokens")),
    async_method<WebSocketOwner>("ws_insert", "WS Insert failed", "Insert a single record via WebSocket.", &ws_insert,
                                 collection, py::param<Object>("record"), bypass_ripple),
    async_method<WebSocketOwner>("ws_query", "WS Query failed", "Query records via WebSocket.", &ws_query, collection,
                                 optional_object("filter"), optional_object("sort"),
                                 py::param<Optional<Unsigned>>("limit"), py::param<Optional<Unsigned>>("skip")),
    async_method<WebSocketOwner>("ws_find_by_id", "WS FindById failed", "Find a record by ID via WebSocket.",
                                 &ws_find_by_id, collection, id),
    async_method<WebSocketOwner>("ws_update", "WS Update failed", "Update a record by ID via WebSocket.", &ws_update,
                                 collection, id, py::param<Object>("record"), bypass_ripple),
    async_method<WebSocketOwner>("ws_delete", "WS Delete failed", "Delete a record by ID via WebSocket.", &ws_delete,
                                 collection, id, bypass_ripple),
    async_method<WebSocketOwner>("ws_batch_insert", "WS BatchInsert failed", "Batch insert records via WebSocket.",
                                 &ws_batch_insert, collection, py::param<Object>("records"), bypass_ripple),
    async_method<WebSocketOwner>("ws_batch_delete", "WS BatchDelete failed",
                                 "Batch delete records by IDs via WebSocket.", &ws_batch_delete, collection,
                                 py::param<ListOf<Text>>("ids"), bypass_ripple),
    async_method<WebSocketOwner>("ws_batch_update", "WS BatchUpdate failed",
                                 "Batch update records (list of (id, record) pairs) via WebSocket.", &ws_batch_update,
                                 collection, py::param<ListOf<TupleOf<Text, Dict>>>("updates"), bypass_ripple),
    async_method<WebSocketOwner>("ws_text_search", "WS TextSearch failed", "Full-text search via WebSocket.",
                                 &ws_text_search, collection, py::param<Text>("query"), text_list("fields"),
                                 py::param<Optional<Unsigned>>("limit")),
    async_method<WebSocketOwner>("ws_distinct_values", "WS DistinctValues failed",
                                 "Get distinct values for a field via WebSocket.", &ws_distinct_values, collection,
                                 py::param<Text>("field"), optional_object("filter")),
    async_method<WebSocketOwner>("ws_update_with_action", "WS UpdateWithAction failed",
                                 "Apply atomic field action via WebSocket.", &ws_update_with_action, collection, id,
                                 py::param<Text>("action"), py::param<Text>("field"), optional_object("value")),
    async_method<WebSocketOwner>("ws_create_collection", "WS CreateCollection failed",
                                 "Create a collection via WebSocket.", &ws_create_collection, py::param<Text>("name"),
                                 optional_object("schema")),
    async_method<WebSocketOwner>("ws_list_collections", "WS GetCollections failed",
                                 "List all collections via WebSocket.", &ws_list_collections),
    async_method<WebSocketOwner>("ws_delete_collection", "WS DeleteCollection failed",
                                 "Delete a collection via WebSocket.", &ws_delete_collection, py::param<Text>("name")),
};

// ---------------------------------------------------------------------------
// Client.websocket

// The token is taken before the URL is read, and serves every connection this
// object opens; nothing connects here. The client's time-out bounds opening a
// connection and a keyless call's wait for its turn.
Body websocket_body(std::string_view context, client::Client client, std::string ws_url) {
  auto token = co_await client.auth()->get_token();
  if (!token) co_return failed(context, token.error());
  // The client's HTTP time-out is reused for the WebSocket client. A create failure is reported
  // under "WebSocket connection failed".
  auto ws = WebSocketClient::create(ws_url, std::move(*token), client.http()->timeout());
  if (!ws) co_return failed(context, ws.error());
  // The new WebSocket client is given the parent client's schema cache rather than getting one of
  // its own.
  ws->attach_schema_cache(client.schema_cache());
  // The callable turns the WebSocket client into a Python object. If wrapping fails, it returns
  // null with the error pending.
  co_return Outcome([ws = std::move(*ws)]() mutable -> PyObject* {
    auto object = new_websocket_client(std::move(ws));
    return object ? object->release() : nullptr;
  });
}

// A single row: Client.websocket, taking the URL as its only parameter.
constexpr auto client_methods = std::tuple{
    async_method<ClientOwner>("websocket", "WebSocket connection failed", "Create a WebSocket connection",
                              &websocket_body, py::param<Text>("ws_url")),
};

}  // namespace

// The WebSocketClient class table and the Client table are built separately, one from each tuple.
PyMethodDef* websocket_client_methods() { return py::method_table<methods>(); }
PyMethodDef* client_websocket_methods() { return py::method_table<client_methods>(); }

}  // namespace marlune::python
