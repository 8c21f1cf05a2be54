// Search, distinct values, and the two conveniences built on search.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

// Hits whose record is an object become records carrying "_score"; the rest are left out.
Records hits_to_records(search::SearchResponse response) {
  // One slot is reserved per hit; skipped hits leave the result shorter than response.results, and
  // records keep the server's hit order.
  Records records;
  records.reserve(response.results.size());
  for (auto& hit : response.results) {
    auto record = codec::from_value<Record>(hit.record);
    if (!record) continue;
    // insert_or_assign overwrites a field the record already names "_score", so the hit's score
    // always wins; it is stored as a floating value.
    record->insert_or_assign("_score", types::FieldType::floating(hit.score));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

Task<search::SearchResponse> Client::search(std::string collection, search::SearchQuery query) const {
  Endpoint e = endpoint(http::Method::Post, {"search", std::move(collection)}, Answer::Json);
  set_body(e, *http_, query);
  // The answer is decoded straight into SearchResponse; the two conveniences below call this and
  // pass its error through untouched.
  co_return co_await perform<search::SearchResponse>(std::move(e));
}

Task<search::DistinctValuesResponse> Client::distinct_values(std::string collection, std::string field,
                                                             search::DistinctValuesQuery query) const {
  Endpoint e = endpoint(http::Method::Post, {"distinct", std::move(collection), std::move(field)}, Answer::StrictJson);
  set_body(e, *http_, query);
  co_return co_await perform<search::DistinctValuesResponse>(std::move(e));
}

Task<Records> Client::text_search(std::string collection, std::string text, std::uint64_t limit) const {
  auto query = search::SearchQuery::make(std::move(text));
  // The limit is sent as given, zero included; text_search adds no weights, only the text and the
  // limit.
  query.limit = limit;
  auto response = co_await search(std::move(collection), std::move(query));
  if (!response) co_return error::fail(std::move(response.error()));
  co_return hits_to_records(std::move(*response));
}

Task<Records> Client::hybrid_search(std::string collection, std::string text, std::vector<double> vector,
                                    std::uint64_t limit) const {
  auto query = search::SearchQuery::make(std::move(text)).vector(std::move(vector));
  query.limit = limit;
  // Equal text and vector weights of 0.5 are fixed here; a caller wanting another balance must
  // build a SearchQuery and call search directly.
  query.text_weight = 0.5;
  query.vector_weight = 0.5;
  auto response = co_await search(std::move(collection), std::move(query));
  if (!response) co_return error::fail(std::move(response.error()));
  co_return hits_to_records(std::move(*response));
}

}  // namespace marlune::client
