// Transactions and savepoints. Begin and status read JSON answers; the five
// commands judge the status alone and turn every failure into an HTTP error,
// so they are never retried and never refresh the token.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

Endpoint command(http::Method method, std::vector<std::string> segments) {
  Endpoint e{method, std::move(segments)};
  e.headers = http::HeaderMode::AuthOnly;
  e.decode = Decode::StatusOnly;
  return e;
}

}  // namespace

Task<std::string> Client::begin_transaction(std::string isolation_level) const {
  Endpoint e{http::Method::Post};
  e.absolute = "/api/transactions";
  e.headers = http::HeaderMode::AcceptJson;
  e.decode = Decode::Json;
  e.body = codec::to_json(BeginTransactionRequest{std::move(isolation_level)});
  auto answer = co_await perform<json::Value>(std::move(e));
  if (!answer) co_return error::fail(std::move(answer.error()));
  const json::Value* id = answer->is_object() ? answer->as_object().find("transaction_id") : nullptr;
  if (!id || !id->is_string()) co_return error::fail(Error::serialization("No transaction_id in response"));
  co_return id->as_string();
}

Task<json::Value> Client::get_transaction_status(std::string transaction_id) const {
  Endpoint e{http::Method::Get, {"transactions", std::move(transaction_id)}};
  e.headers = http::HeaderMode::AcceptJson;
  e.decode = Decode::Json;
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
  e.body = codec::to_json(SavepointRequest{std::move(name)});
  co_return co_await perform<Unit>(std::move(e));
}

Task<Unit> Client::rollback_to_savepoint(std::string transaction_id, std::string name) const {
  Endpoint e =
      command(http::Method::Post, {"transactions", std::move(transaction_id), "savepoints", std::move(name), "rollback"});
  co_return co_await perform<Unit>(std::move(e));
}

Task<Unit> Client::release_savepoint(std::string transaction_id, std::string name) const {
  Endpoint e = command(http::Method::Delete, {"transactions", std::move(transaction_id), "savepoints", std::move(name)});
  co_return co_await perform<Unit>(std::move(e));
}

}  // namespace marlune::client
