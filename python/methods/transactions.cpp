// Rows of Client's transaction methods, with their bodies.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "methods/async_methods.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "methods/outcomes.hpp"
#include "py/methods.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

// Awaits the client's begin call and, on failure, reports its error under this row's context
// ("Begin transaction failed"). The isolation level is passed through as text; the table makes it
// default to "ReadCommitted" when the caller leaves it out.
Body begin_transaction(std::string_view context, client::Client client, std::string isolation_level) {
  auto id = co_await client.begin_transaction(std::move(isolation_level));
  if (!id) co_return failed(context, id.error());
  // On success the server's transaction id is the whole answer, returned to Python as text through
  // text_result.
  co_return text_result(std::move(*id));
}

// The same shape as begin_transaction, but the answer goes through transaction_status_result
// rather than coming back as plain text.
Body get_transaction_status(std::string_view context, client::Client client, std::string transaction_id) {
  auto answer = co_await client.get_transaction_status(std::move(transaction_id));
  if (!answer) co_return failed(context, answer.error());
  co_return transaction_status_result(std::move(*answer));
}

// Commit, and the three savepoint operations below, answer nothing on success, so each one
// resolves to Outcome::none(). Only a failure carries information, and it is reported under the
// row's context.
Body commit_transaction(std::string_view context, client::Client client, std::string transaction_id) {
  auto done = co_await client.commit_transaction(std::move(transaction_id));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

Body rollback_transaction(std::string_view context, client::Client client, std::string transaction_id) {
  auto done = co_await client.rollback_transaction(std::move(transaction_id));
  if (!done) co_return failed(context, done.error());
  co_return Outcome::none();
}

// The savepoint operations take the transaction id and the savepoint name as two separate
// arguments. Both are moved into the client call unchanged, in that order.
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

// Builds the PyMethodDef table from the methods tuple, so every row's name, context, docstring and
// parameters come from that one place.
PyMethodDef* transaction_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
