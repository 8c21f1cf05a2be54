// Transactions and savepoints. Begin and status read JSON answers; the five
// commands judge the status alone and turn every failure into an HTTP error,
// so they are never retried and never refresh the token.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

Endpoint command(http::Method method, std::vector<std::string> segments) {
  // Every command goes through here, so the five share one answer kind; a call that needs to read
  // a JSON body has to use endpoint directly, as begin and status do.
  return endpoint(method, std::move(segments), Answer::Command);
}

}  // namespace

Task<std::string> Client::begin_transaction(std::string isolation_level) const {
  Endpoint e = endpoint(http::Method::Post, "/api/transactions", Answer::Json);
  set_body(e, *http_, BeginTransactionRequest{std::move(isolation_level)});
  // The answer is read as a bare json::Value rather than a typed body, so an answer that is no
  // object, or lacks a string transaction_id, still decodes; read_lenient_answer then yields no id
  // and the call fails below.
  auto answer = co_await perform<json::Value>(std::move(e));
  if (!answer) co_return error::fail(std::move(answer.error()));
  auto id = read_lenient_answer<BeginTransactionAnswer>(*answer).transaction_id.value;
  // A successful HTTP exchange without an id surfaces as a serialization error, not an HTTP one.
  if (!id) co_return error::fail(Error::serialization("No transaction_id in response"));
  co_return std::move(*id);
}

Task<json::Value> Client::get_transaction_status(std::string transaction_id) const {
  Endpoint e = endpoint(http::Method::Get, {"transactions", std::move(transaction_id)}, Answer::Json);
  // The status body is handed back as received, with no shape checked.
  co_return co_await perform<json::Value>(std::move(e));
}

Task<Unit> Client::commit_transaction(std::string transaction_id) const {
  Endpoint e = command(http::Method::Post, {"transactions", std::move(transaction_id), "commit"});
  co_return co_await perform<Unit>(std::move(e));
}

Task<Unit> Client::rollback_transaction(std::string transaction_id) const {
  Endpoint e = command(http::Method::Post, {"transactions", std::move(transaction_id), "rollback"});
  co_return co_await perform<Unit>(std::move(e));
}

Task<Unit> Client::create_savepoint(std::string transaction_id, std::string name) const {
  Endpoint e = command(http::Method::Post, {"transactions", std::move(transaction_id), "savepoints"});
  // The savepoint name travels in the body here, while rollback and release carry it as a path
  // segment.
  set_body(e, *http_, SavepointRequest{std::move(name)});
  co_return co_await perform<Unit>(std::move(e));
}

Task<Unit> Client::rollback_to_savepoint(std::string transaction_id, std::string name) const {
  Endpoint e =
      command(http::Method::Post, {"transactions", std::move(transaction_id), "savepoints", std::move(name), "rollback"});
  co_return co_await perform<Unit>(std::move(e));
}

Task<Unit> Client::release_savepoint(std::string transaction_id, std::string name) const {
  // Release is the only DELETE; the other commands POST.
  Endpoint e = command(http::Method::Delete, {"transactions", std::move(transaction_id), "savepoints", std::move(name)});
  co_return co_await perform<Unit>(std::move(e));
}

}  // namespace marlune::client
