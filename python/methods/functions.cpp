// Rows of Client's stored-function methods: the script family, which names a
// function by its id, and the user-function family, which names it by its
// label. Both travel the same routes through the core (client/functions.cpp),
// which carries the token step; the families differ only in their names and
// texts.
//
// A definition is checked for JSON at the call and read as a function by the
// body, before any token is taken: a misshapen definition fails when awaited,
// with nothing sent.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "client_access.hpp"
#include "codec/io.hpp"
#include "convert/functions.hpp"
#include "functions/user_function.hpp"
#include "methods/async_methods.hpp"
#include "methods/outcomes.hpp"
#include "py/methods.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

using functions::UserFunction;
using Tags = std::optional<std::vector<std::string>>;

// What a body reports when the caller's definition does not read as a function.
enum class Family : bool { Script, User };
// Picks the message prefix by family, e.g. Family::User gives "Failed to parse user function: ".
constexpr std::string_view parse_failure(Family family) {
  return family == Family::Script ? "Failed to parse script: " : "Failed to parse user function: ";
}

// Parses the definition's JSON text into a UserFunction. A failure becomes a RuntimeError whose
// text is the family's prefix followed by the codec's message.
std::expected<UserFunction, ErrorValue> read_definition(const std::string& text, Family family) {
  auto function = codec::from_json<UserFunction>(text);
  if (!function) return std::unexpected(ErrorValue::runtime(py::concat(parse_failure(family), function.error().to_string())));
  return std::move(*function);
}

// The core operations, by the shape of their arguments.
using SaveOp = client::Task<std::string> (client::Client::*)(UserFunction) const;
using UpdateOp = client::Task<client::Unit> (client::Client::*)(std::string, UserFunction) const;
using HandleOp = client::Task<client::Unit> (client::Client::*)(std::string) const;
using GetOp = client::Task<UserFunction> (client::Client::*)(std::string) const;
using ListOp = client::Task<std::vector<UserFunction>> (client::Client::*)(Tags) const;

// The definition is parsed before the core is awaited, so a misshapen one ends the call with its
// parse error and nothing is sent.
Body save_body(std::string_view context, client::Client client, SaveOp op, Family family, std::string text) {
  auto function = read_definition(text, family);
  // A parse error is returned as it stands, without the row's context text, unlike errors from the
  // core.
  if (!function) co_return Outcome(std::move(function.error()));
  // Calls the bound member, save_function or save_user_function, on the client.
  auto id = co_await (client.*op)(std::move(*function));
  if (!id) co_return failed(context, id.error());
  // The new id reaches Python as a string.
  co_return text_result(std::move(*id));
}

// handle is the script id or the user function label, depending on which member op names. The
// parse-first order is the same as in save_body.
Body update_body(std::string_view context, client::Client client, UpdateOp op, Family family, std::string handle,
                 std::string text) {
  auto function = read_definition(text, family);
  if (!function) co_return Outcome(std::move(function.error()));
  // The handle and the parsed function go to the core only after the parse has succeeded.
  auto done = co_await (client.*op)(std::move(handle), std::move(*function));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// The definition comes back as its JSON value, so the dict lists the written
// keys only (never the server's timestamps), sorted.
Body get_body(std::string_view context, client::Client client, GetOp op, std::string handle) {
  // handle is an id or a label, depending on which member op names.
  auto function = co_await (client.*op)(std::move(handle));
  if (!function) co_return failed(context, function.error());
  co_return json_result(codec::to_value(*function));
}

// tags is handed to the core unchanged, empty optional included.
Body list_body(std::string_view context, client::Client client, ListOp op, Tags tags) {
  auto listed = co_await (client.*op)(std::move(tags));
  if (!listed) co_return failed(context, listed.error());
  // The whole vector becomes a JSON array, so Python gets a list of dicts.
  co_return json_result(codec::to_value(*listed));
}

// Deletes one function through the bound member and gives None on success.
Body delete_body(std::string_view context, client::Client client, HandleOp op, std::string handle) {
  auto done = co_await (client.*op)(std::move(handle));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// params stays empty when the caller passed None.
Body call_body(std::string_view context, client::Client client, std::string handle,
               std::optional<types::Record> params) {
  auto result = co_await client.call_function(std::move(handle), std::move(params));
  if (!result) co_return failed(context, result.error());
  // Records are turned into a JSON value now and stats are moved, so the closure owns everything
  // it needs once the coroutine frame is gone.
  co_return Outcome([records = codec::to_value(result->records), stats = std::move(result->stats)]() -> PyObject* {
    auto dict = function_result_to_dict(records, stats);
    return dict ? dict->release() : nullptr;
  });
}

// The rows' entry points, one per shape, bound to their core operation.
template <SaveOp Op, Family F>
py::Result<Body> save(std::string_view context, client::Client client, Ref definition) {
  // The dict is turned into JSON text at the call; if that fails it raises right away, with no
  // coroutine made.
  auto text = definition_text(definition.get());
  if (!text) return py::raised();
  // Op and F go to one shared body as runtime values, so both families share a single coroutine.
  return save_body(context, std::move(client), Op, F, std::move(*text));
}

// Like save, but the row also supplies the handle that names the function to update.
template <UpdateOp Op, Family F>
py::Result<Body> update(std::string_view context, client::Client client, std::string handle, Ref definition) {
  auto text = definition_text(definition.get());
  if (!text) return py::raised();
  return update_body(context, std::move(client), Op, F, std::move(handle), std::move(*text));
}

// Fixes Op at compile time, so the row's function takes only the Python-facing arguments; there is
// no conversion step, so it returns the Body directly.
template <GetOp Op>
Body get(std::string_view context, client::Client client, std::string handle) {
  return get_body(context, std::move(client), Op, std::move(handle));
}

// Fixes the list member at compile time; tags pass through untouched.
template <ListOp Op>
Body list(std::string_view context, client::Client client, Tags tags) {
  return list_body(context, std::move(client), Op, std::move(tags));
}

// Named remove, and forwarding to delete_body, with Op fixed at compile time.
template <HandleOp Op>
Body remove(std::string_view context, client::Client client, std::string handle) {
  return delete_body(context, std::move(client), Op, std::move(handle));
}

// The optional params dict becomes a Record at the call through function_params; if that fails it
// raises before any coroutine exists.
py::Result<Body> call(std::string_view context, client::Client client, std::string handle,
                      std::optional<Ref> params) {
  std::optional<types::Record> converted;
  if (params) {
    auto made = function_params(params->get());
    if (!made) return py::raised();
    converted = std::move(*made);
  }
  return call_body(context, std::move(client), std::move(handle), std::move(converted));
}

using C = client::Client;

// Descriptors shared by several rows below.
constexpr auto id = py::param<Text>("id");
constexpr auto label = py::param<Text>("label");
constexpr auto user_function = py::param<Dict>("user_function");
// list_functions must be told its tags, None included; list_user_functions may leave them out.
constexpr auto tags_required = py::param<Optional<ListOf<Text>>>("tags", py::required);
// Unlike tags_required, this one carries no py::required, so the caller may omit it.
constexpr auto tags = py::param<Optional<ListOf<Text>>>("tags");

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    // Scripts
    async_method<ClientOwner>("save_function", "Save script failed",
                              "Save a new script definition\n\nArgs:\n    function: Function definition as a dict\n\n"
                              "Returns:\n    Function ID string",
                              &save<&C::save_function, Family::Script>, py::param<Dict>("script")),
    async_method<ClientOwner>("get_function", "Get script failed",
                              "Get a script by ID\n\nArgs:\n    id: Function ID\n\nReturns:\n    Function definition "
                              "as a dict",
                              &get<&C::get_function>, id),
    async_method<ClientOwner>("list_functions", "List scripts failed",
                              "List all scripts, optionally filtered by tags\n\nArgs:\n    tags: Optional list of tags "
                              "to filter by\n\nReturns:\n    List of script definitions",
                              &list<&C::list_functions>, tags_required),
    async_method<ClientOwner>("update_function", "Update script failed",
                              "Update an existing script\n\nArgs:\n    id: Function ID\n    script: Updated script "
                              "definition as a dict",
                              &update<&C::update_function, Family::Script>, py::param<Text>("script_id"),
                              py::param<Dict>("data")),
    async_method<ClientOwner>("delete_function", "Delete script failed",
                              "Delete a script by ID\n\nArgs:\n    id: Function ID", &remove<&C::delete_function>, id),
    async_method<ClientOwner>("call_function", "Call script failed",
                              "Call a saved script by ID or label\n\nArgs:\n    script_id_or_label: Function ID or "
                              "label name\n    params: Optional parameters as a dict\n\nReturns:\n    Function "
                              "execution result with records and metadata",
                              &call, py::param<Text>("script_id_or_label"), py::param<Optional<Dict>>("params")),

    // User functions
    async_method<ClientOwner>("save_user_function", "Save user function failed",
                              "Save a new user function definition\n\nArgs:\n    user_function: User function "
                              "definition as a dict\n\nReturns:\n    User function ID string",
                              &save<&C::save_user_function, Family::User>, user_function),
    async_method<ClientOwner>("get_user_function", "Get user function failed",
                              "Get a user function by label\n\nArgs:\n    label: User function label (unique "
                              "identifier)\n\nReturns:\n    User function definition as a dict",
                              &get<&C::get_user_function>, label),
    async_method<ClientOwner>("list_user_functions", "List user functions failed",
                              "List all user functions, optionally filtered by tags\n\nArgs:\n    tags: Optional list "
                              "of tags to filter by\n\nReturns:\n    List of user function definitions",
                              &list<&C::list_user_functions>, tags),
    async_method<ClientOwner>("update_user_function", "Update user function failed",
                              "Update an existing user function by label\n\nArgs:\n    label: User function label "
                              "(unique identifier)\n    user_function: Updated user function definition as a dict",
                              &update<&C::update_user_function, Family::User>, label, user_function),
    async_method<ClientOwner>("delete_user_function", "Delete user function failed",
                              "Delete a user function by label\n\nArgs:\n    label: User function label (unique "
                              "identifier)",
                              &remove<&C::delete_user_function>, label),
};

}  // namespace

// Exposes the PyMethodDef table made from the tuple, script rows first, then user-function rows.
PyMethodDef* function_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
