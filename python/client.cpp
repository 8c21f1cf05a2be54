// The Python Client class: construction, and the rows of its awaitable methods.
#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "methods/async_methods.hpp"
#include "classes.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "methods/outcomes.hpp"
#include "py/types.hpp"
#include "websocket_access.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

// A time-out this long never fires in practice, and beyond it the
// milliseconds (and the nanoseconds timers compute from them) would overflow.
constexpr std::uint64_t kLongestTimeoutSecs = 1'000'000'000;

// Fills a ClientBuilder from the arguments, clamping what could overflow, and wraps the built core
// client in a new Client instance. A build error becomes a RuntimeError carrying the error's text.
py::Result<Ref> client_new(std::string base_url, std::string api_key, bool should_retry, std::uint64_t max_retries,
                           std::uint64_t timeout_secs, std::optional<py::FormatValue> format, bool schema_cache,
                           std::optional<std::uint64_t> schema_cache_ttl_secs,
                           std::optional<std::uint64_t> schema_cache_max) {
  client::ClientBuilder builder;
  builder.base_url = std::move(base_url);
  builder.api_key = std::move(api_key);
  builder.should_retry = should_retry;
  // More retries than the transport counts are as good as unlimited.
  builder.max_retries = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_retries, std::numeric_limits<std::uint32_t>::max()));
  // A timeout of 2'000'000'000 seconds becomes 1'000'000'000. A timeout of 0 is kept, which makes
  // every request fail at once.
  builder.timeout = std::chrono::seconds(std::min(timeout_secs, kLongestTimeoutSecs));
  // Without a format the builder keeps its own default. Any value other than Json selects
  // MessagePack.
  if (format) {
    builder.format = *format == py::FormatValue::Json ? client::BodyFormat::Json : client::BodyFormat::MessagePack;
  }
  builder.schema_cache = schema_cache;
  // These optional settings are applied only when given, so the builder's defaults stand
  // otherwise.
  if (schema_cache_ttl_secs) builder.schema_cache_ttl = types::Duration{*schema_cache_ttl_secs, 0};
  if (schema_cache_max) builder.schema_cache_max = *schema_cache_max;

  // build() consumes the builder, so the builder must not be used after this line.
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(py::runtime_error("Failed to create client: " + built.error().to_string()));
  auto type = client_type();
  // If the class cannot be created, its own Python exception is already set and is passed on
  // unchanged.
  if (!type) return py::raised();
  return py::make_instance(*type, std::move(*built));
}

// ---------------------------------------------------------------------------
// Bodies

Body refresh_token(std::string_view context, client::Client client) {
  // This runs on a worker thread. Only C++ data goes into the Outcome, and the Python str is made
  // later on the loop thread with the GIL held.
  auto token = co_await client.refresh_token();
  if (!token) co_return failed(context, token.error());
  co_return text_result(std::move(*token));
}

// The context is ignored because clearing the cache cannot fail. The awaitable always completes
// with None.
Body clear_token_cache(std::string_view, client::Client client) {
  co_await client.clear_token_cache();
  co_return Outcome::none();
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    py::static_method<ClientOwner>(
        "new",
        "Creates a client for the server at base_url, authenticating with api_key. Nothing is sent until the first "
        "operation. format chooses the body format (MessagePack where the server accepts it by default).\n\n"
        "timeout_secs bounds each request's whole exchange (connecting, sending, the answer's last byte), not "
        "only the connection. A request that timed out is not repeated, and a write that timed out may already "
        "have been applied by the server. 0 makes every request fail at once.",
        &client_new, py::param<Text>("base_url"), py::param<Text>("api_key"),
        py::param<Flag>("should_retry", py::defaults_to(true)),
        py::param<Unsigned>("max_retries", py::defaults_to(3)),
        py::param<Unsigned>("timeout_secs", py::defaults_to(30)), py::param<Optional<Format>>("format"),
        py::param<Flag>("schema_cache", py::defaults_to(false)),
        py::param<Optional<Unsigned>>("schema_cache_ttl_secs"), py::param<Optional<Unsigned>>("schema_cache_max")),
    async_method<ClientOwner>("refresh_token", "Token refresh failed",
                              "Drops the cached token, fetches a new one with the API key and returns it.",
                              &refresh_token),
    async_method<ClientOwner>("clear_token_cache", "",
                              "Drops the cached token; the next operation fetches a new one. Never raises.",
                              &clear_token_cache),
};

py::ClassSpec describe_client() {
  // The rows are joined in the order listed, so the tables kept in other files are appended after
  // this file's own rows.
  auto spec = py::class_spec<client::Client>("builtins.Client", "Python wrapper for marlune Client");
  // Families of rows kept in files of their own join this one here.
  spec.methods = py::join_method_tables({py::method_table<methods>(), record_methods(), batch_methods(),
                                         collection_methods(), search_methods(), health_methods(), kv_methods(),
                                         transaction_methods(), subscription_methods(), client_websocket_methods(),
                                         goal_methods(), chat_methods(), function_methods(), chat_tool_methods()});
  return spec;
}

// The type is built from describe_client on first use and is then shared by client_type and
// core_client.
py::TypeCell g_client(&describe_client);

}  // namespace

// Returns the core client by value, so a running body keeps its own handle even if the Python
// object is freed first.
client::Client ClientOwner::handle(PyObject* self) { return py::payload<client::Client>(self); }

py::Result<PyTypeObject*> client_type() { return g_client.get(); }

const client::Client* core_client(PyObject* object) {
  // peek does not create the type. A null result means the Client class does not exist yet, so no
  // object can be an instance of it.
  PyTypeObject* type = g_client.peek();
  // PyObject_TypeCheck also accepts instances of subclasses of Client.
  if (type == nullptr || !PyObject_TypeCheck(object, type)) return nullptr;
  // The pointer refers to the instance's payload and is valid only while the object stays alive.
  return &py::payload<client::Client>(object);
}

}  // namespace marlune::python
