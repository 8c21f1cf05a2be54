// Rows of Client's chat tool, model and embedding methods: answering a tool
// call of a streamed chat answer, running one of the server's tools directly,
// listing tools and models, and computing embeddings. The core operations
// (client/completions.cpp) carry the token step; the bodies map errors and
// build the Python results.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "chat/models.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "convert/dict_builder.hpp"
#include "methods/async_methods.hpp"
#include "methods/outcomes.hpp"
#include "py/methods.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

using Vector = std::vector<double>;

// Builds a Python list of exactly vector.size() floats, keeping order, so {0.5, 1.0} becomes [0.5,
// 1.0]. On any failure it returns py::raised() and the partly filled list is dropped through its
// Ref.
py::Result<Ref> floats_to_list(const Vector& vector) {
  // PyList_New leaves every slot empty, so the loop below must fill each index from 0 to size-1
  // before the list is handed out.
  auto list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  if (!list) return py::raised();
  for (std::size_t i = 0; i < vector.size(); ++i) {
    PyObject* number = PyFloat_FromDouble(vector[i]);
    if (number == nullptr) return py::raised();
    // PyList_SET_ITEM takes over the reference to number, so number is not released here; the
    // macro does no bounds check, and the index stays below the size the list was made with.
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), number);
  }
  return list;
}

// ---------------------------------------------------------------------------
// Tools

Body submit_tool_result_body(std::string_view context, client::Client client, std::string chat_id,
                             std::string call_id, bool success, std::optional<json::Value> result,
                             std::optional<std::string> error) {
  // The chat id and call id name the pending tool call in the streamed answer; every argument is
  // moved in, so the coroutine owns its data until it runs.
  auto done = co_await client.submit_chat_tool_result(std::move(chat_id), std::move(call_id), success,
                                                      std::move(result), std::move(error));
  // Failures go through failed with the row's context text, "Submit tool result failed".
  if (!done) co_return failed(context, done.error());
  // Success gives Python None.
  co_return Outcome::none();
}

// A result of None is no result; any other value must have a JSON form, else
// it raises here rather than reach the model as a null it never gave.
py::Result<Body> submit_chat_tool_result(std::string_view context, client::Client client, std::string chat_id,
                                         std::string call_id, bool success, Ref result,
                                         std::optional<std::string> error) {
  // Stays empty when the caller passes None, so the core is told there is no result rather than
  // sent a JSON null.
  std::optional<json::Value> value;
  if (result.get() != Py_None) {
    // The conversion runs at the call, outside the coroutine, so a value with no JSON form raises
    // at once and nothing is sent.
    auto converted = py_to_json(result.get());
    if (!converted) return py::raised();
    value = std::move(*converted);
  }
  // Only after the conversion succeeds is the coroutine made, with the converted value moved into
  // it.
  return submit_tool_result_body(context, std::move(client), std::move(chat_id), std::move(call_id), success,
                                 std::move(value), std::move(error));
}

// A keepalive carries only the two ids, so nothing is converted at the call and the coroutine is
// the whole method.
Body submit_chat_tool_keepalive(std::string_view context, client::Client client, std::string chat_id,
                                std::string call_id) {
  auto done = co_await client.submit_chat_tool_keepalive(std::move(chat_id), std::move(call_id));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// The tool's own failure and every other error come back as their own text,
// without a context text and never as RateLimitError: the caller is running
// a tool, and the tool's words are the message. A server without the
// endpoint gives None.
Body execute_tool_body(client::Client client, std::string tool_name, json::Value params,
                       std::optional<std::string> chat_id) {
  // The result holds an optional JSON value: an error, an empty value for a server without the
  // endpoint, or the tool's output.
  auto result = co_await client.execute_tool(std::move(tool_name), std::move(params), std::move(chat_id));
  // The error's own text becomes a RuntimeError, with no context prefix.
  if (!result) co_return Outcome(ErrorValue::runtime(result.error().to_string()));
  // An empty value means the server has no such endpoint, and Python sees None.
  if (!*result) co_return Outcome::none();
  co_return json_result(std::move(**result));
}

// The context parameter is left unnamed because this row's context text is empty and the body
// reports errors in their own words.
py::Result<Body> execute_tool(std::string_view, client::Client client, std::string tool_name, Ref params,
                              std::optional<std::string> chat_id) {
  // params must convert as a dict; a failure raises at the call, before any coroutine exists.
  auto converted = dict_to_json(params.get());
  if (!converted) return py::raised();
  return execute_tool_body(std::move(client), std::move(tool_name), std::move(*converted), std::move(chat_id));
}

// Lists the server's tool definitions; each one reaches Python as a converted JSON value inside a
// list.
Body get_chat_tools(std::string_view context, client::Client client) {
  auto tools = co_await client.get_chat_tools();
  if (!tools) co_return failed(context, tools.error());
  co_return json_list_result(std::move(*tools));
}

// ---------------------------------------------------------------------------
// Models

// Only the three providers every server lists, in this order.
Body get_chat_models(std::string_view context, client::Client client) {
  // A failed fetch maps through the row's context text "Get chat models failed".
  auto models = co_await client.get_chat_models();
  if (!models) co_return failed(context, models.error());
  // The Outcome holds a closure that builds the Python value; the models are moved into it so they
  // outlive the coroutine frame.
  co_return Outcome([models = std::move(*models)]() -> PyObject* {
    // Keys go in the fixed order openai, anthropic, perplexity; take() gives nothing if any put
    // failed.
    auto dict = OrderedDict()
                    .put("openai", names_to_list(models.openai))
                    .put("anthropic", names_to_list(models.anthropic))
                    .put("perplexity", names_to_list(models.perplexity))
                    .take();
    // Returning nullptr follows the CPython rule that a null result means an error has been
    // raised.
    return dict ? dict->release() : nullptr;
  });
}

// The provider name goes to the core unchanged, and its model names come back as a list of
// strings.
Body get_chat_model(std::string_view context, client::Client client, std::string provider_name) {
  auto names = co_await client.get_chat_model(std::move(provider_name));
  if (!names) co_return failed(context, names.error());
  co_return names_result(std::move(*names));
}

// ---------------------------------------------------------------------------
// Embeddings

Body embed(std::string_view context, client::Client client, std::string text, std::string model) {
  // Text and model name go to the core as given; the result is one vector of doubles.
  auto vector = co_await client.embed(std::move(text), std::move(model));
  if (!vector) co_return failed(context, vector.error());
  co_return Outcome([vector = std::move(*vector)]() -> PyObject* {
    // floats_to_list gives one Python float per element, in order.
    auto list = floats_to_list(vector);
    return list ? list->release() : nullptr;
  });
}

// One request carries every text; the core answers with one vector per text.
Body embed_batch(std::string_view context, client::Client client, std::vector<std::string> texts,
                 std::string model) {
  auto vectors = co_await client.embed_batch(std::move(texts), std::move(model));
  if (!vectors) co_return failed(context, vectors.error());
  co_return Outcome([vectors = std::move(*vectors)]() -> PyObject* {
    // The outer list starts empty and grows by append, unlike the pre-sized inner lists.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const Vector& vector : vectors) {
      auto inner = floats_to_list(vector);
      // PyList_Append adds its own reference, so inner's Ref still releases its copy. On either
      // failure the partial outer list is dropped with its Ref.
      if (!inner || PyList_Append(list.get(), inner->get()) < 0) return nullptr;
    }
    // release passes the outer list's single reference to the caller.
    return list.release();
  });
}

// Parameter descriptors shared by several rows, so each name is spelled in one place.
constexpr auto chat_id = py::param<Text>("chat_id");
constexpr auto call_id = py::param<Text>("call_id");
constexpr auto model = py::param<Text>("model");

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    async_method<ClientOwner>("submit_chat_tool_result", "Submit tool result failed",
                              "Submit a client tool result for an in-flight SSE chat stream.\n\nresult is any value "
                              "with a JSON form (None sends no result); error describes a failed tool.",
                              &submit_chat_tool_result, chat_id, call_id, py::param<Flag>("success"),
                              py::param<Object>("result", py::defaults_to_none), py::param<Optional<Text>>("error")),
    async_method<ClientOwner>("submit_chat_tool_keepalive", "Submit tool keepalive failed",
                              "Submit a client tool keepalive for an in-flight SSE chat stream.\n\nA liveness ping, "
                              "not a result: it resets the server's per-tool wait deadline so that a long-running "
                              "client tool is not timed out before it submits its result.",
                              &submit_chat_tool_keepalive, chat_id, call_id),
    async_method<ClientOwner>("execute_tool", "",
                              "Execute a tool via Marlune's server-side tool pipeline.\n\nCalls POST "
                              "/api/chat/tools/execute, which runs the same tool function as the language model's "
                              "tool-calling loop (collection filtering, permission enforcement, internal-collection "
                              "blocking) without a language-model round trip. Returns the tool's result, or None "
                              "when the server does not offer the endpoint.",
                              &execute_tool, py::param<Text>("tool_name"), py::param<Dict>("params"),
                              py::param<Optional<Text>>("chat_id")),
    async_method<ClientOwner>("get_chat_tools", "Get chat tools failed",
                              "Get all built-in server-side chat tool definitions.\n\nReturns a list of dicts with "
                              "name, description and parameters, for planning agents that discover tools.",
                              &get_chat_tools),
    async_method<ClientOwner>("get_chat_models", "Get chat models failed",
                              "Get all available chat models from all providers\n\nReturns a dict with provider "
                              "names as keys and lists of model names as values.",
                              &get_chat_models),
    async_method<ClientOwner>("get_chat_model", "Get chat model failed",
                              "Get available models for a specific provider\n\nprovider_name is a provider such as "
                              "\"openai\" or \"anthropic\"; returns the list of that provider's model names.",
                              &get_chat_model, py::param<Text>("provider_name")),
    async_method<ClientOwner>("embed", "Embed failed",
                              "Generate embeddings for text using AI\n\nmodel is an embedding model name such as "
                              "\"text-embedding-3-small\"; returns the text's vector as a list of floats.",
                              &embed, py::param<Text>("text"), model),
    async_method<ClientOwner>("embed_batch", "Embed batch failed",
                              "Generate embeddings for multiple texts in a single batch request\n\nmodel is an "
                              "embedding model name such as \"text-embedding-3-small\"; returns one vector per text, "
                              "in order.",
                              &embed_batch, py::param<ListOf<Text>>("texts"), model),
};

}  // namespace

// Exposes the PyMethodDef table made from the methods tuple, one entry per row.
PyMethodDef* chat_tool_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
