// Rows of Client's search methods, with their bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "methods/async_methods.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "codec/io.hpp"
#include "convert/convert.hpp"
#include "methods/outcomes.hpp"
#include "py/methods.hpp"
#include "model/search.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

// A coroutine body: it suspends on the client's search call and resumes with either an error or
// the response. A failed call ends in failed with the caller's context text. On success the whole
// response is encoded with codec::to_value, not just its records, and handed on through
// json_result.
Body search_body(std::string_view context, client::Client client, std::string collection, search::SearchQuery query) {
  auto response = co_await client.search(std::move(collection), std::move(query));
  if (!response) co_return failed(context, response.error());
  co_return json_result(codec::to_value(*response));
}

// Runs synchronously, before any coroutine exists. The only Python object it reads is the filters
// dict, so a bad filter raises at the call and no request is made. Every other option arrives
// already converted by the parameter kinds in the table below and is moved in unchanged, so an
// omitted option stays empty in the query.
py::Result<Body> search(std::string_view context, client::Client client, std::string collection, std::string query,
                        std::optional<std::string> language, std::optional<bool> case_sensitive,
                        std::optional<bool> fuzzy, std::optional<double> min_score, std::optional<std::string> fields,
                        std::optional<std::string> weights, std::optional<bool> enable_stemming,
                        std::optional<bool> boost_exact, std::optional<std::uint32_t> max_edit_distance,
                        std::optional<std::vector<double>> vector, std::optional<std::string> vector_field,
                        std::optional<std::string> vector_metric, std::optional<std::uint64_t> vector_k,
                        std::optional<double> vector_threshold, std::optional<double> text_weight,
                        std::optional<double> vector_weight, std::optional<bool> bypass_ripple,
                        std::optional<bool> bypass_cache, std::optional<std::uint64_t> limit,
                        std::optional<std::vector<std::string>> select_fields,
                        std::optional<std::vector<std::string>> exclude_fields, std::optional<Ref> filters) {
  // The query text is the one required part of the query; each field set below is an optional that
  // is copied or moved in exactly as it arrived.
  search::SearchQuery q = search::SearchQuery::make(std::move(query));
  if (filters) {
    // dict_to_json turns the Python dict into a json::Value. On failure the function returns
    // py::raised(), so the error surfaces at the call rather than inside the coroutine.
    auto value = dict_to_json(filters->get());
    if (!value) return py::raised();
    q.filters = std::move(*value);
  }
  q.language = std::move(language);
  q.case_sensitive = case_sensitive;
  q.fuzzy = fuzzy;
  q.min_score = min_score;
  q.fields = std::move(fields);
  q.weights = std::move(weights);
  q.enable_stemming = enable_stemming;
  q.boost_exact = boost_exact;
  q.max_edit_distance = max_edit_distance;
  // The Python parameter is named vector, but the query field is vector_values. The list of
  // numbers is passed through as given.
  q.vector_values = std::move(vector);
  q.vector_field = std::move(vector_field);
  q.vector_metric = std::move(vector_metric);
  q.vector_k = vector_k;
  q.vector_threshold = vector_threshold;
  q.text_weight = text_weight;
  q.vector_weight = vector_weight;
  q.bypass_ripple = bypass_ripple;
  q.bypass_cache = bypass_cache;
  q.limit = limit;
  q.select_fields = std::move(select_fields);
  q.exclude_fields = std::move(exclude_fields);
  // The client handle, collection name and built query all move into the coroutine; none of them
  // is touched after this line.
  return search_body(context, std::move(client), std::move(collection), std::move(q));
}

// Unlike search, this answers with only the records the client returns, encoded through
// records_as_json_result. limit is a required unsigned integer and is passed as given, zero
// included.
Body text_search(std::string_view context, client::Client client, std::string collection, std::string query_text,
                 std::uint64_t limit) {
  auto records = co_await client.text_search(std::move(collection), std::move(query_text), limit);
  if (!records) co_return failed(context, records.error());
  co_return records_as_json_result(*records);
}

// The text and the vector go to the client's hybrid search in one call. As in text_search, the
// answer is the record list only, not the full search response with its totals.
Body hybrid_search(std::string_view context, client::Client client, std::string collection, std::string query_text,
                   std::vector<double> query_vector, std::uint64_t limit) {
  auto records =
      co_await client.hybrid_search(std::move(collection), std::move(query_text), std::move(query_vector), limit);
  if (!records) co_return failed(context, records.error());
  co_return records_as_json_result(*records);
}

// Mirrors search_body: the client's distinct-values response is encoded whole with
// codec::to_value, and a failed call ends in failed with the context text.
Body distinct_values_body(std::string_view context, client::Client client, std::string collection, std::string field,
                          search::DistinctValuesQuery query) {
  auto response = co_await client.distinct_values(std::move(collection), std::move(field), std::move(query));
  if (!response) co_return failed(context, response.error());
  co_return json_result(codec::to_value(*response));
}

// Same split as search. The optional filter dict is converted here, so a bad filter raises at the
// call. Without a filter, the query keeps its default-constructed state.
py::Result<Body> distinct_values(std::string_view context, client::Client client, std::string collection,
                                 std::string field, std::optional<Ref> filter, std::optional<bool> bypass_ripple,
                                 std::optional<bool> bypass_cache) {
  search::DistinctValuesQuery query;
  if (filter) {
    auto value = dict_to_json(filter->get());
    if (!value) return py::raised();
    // filter is called on an rvalue and returns the updated query, so the result has to be
    // assigned back into query.
    query = std::move(query).filter(std::move(*value));
  }
  // Both flags are copied as optionals, so an omitted flag stays empty rather than becoming false.
  query.bypass_ripple = bypass_ripple;
  query.bypass_cache = bypass_cache;
  return distinct_values_body(context, std::move(client), std::move(collection), std::move(field), std::move(query));
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    async_method<ClientOwner>(
        "search", "Search failed",
        "Full-text, vector or hybrid search. Options left out or None are not sent, except bypass_ripple, "
        "bypass_cache and limit, which go as null. Returns the whole response: "
        "{'execution_time_ms', 'results': [{'matched_fields', 'record', 'score'}], 'total'}.",
        &search, py::param<Text>("collection"), py::param<Text>("query"), py::param<Optional<Text>>("language"),
        py::param<Optional<Flag>>("case_sensitive"), py::param<Optional<Flag>>("fuzzy"),
        py::param<Optional<Number>>("min_score"), py::param<Optional<Text>>("fields"),
        py::param<Optional<Text>>("weights"), py::param<Optional<Flag>>("enable_stemming"),
        py::param<Optional<Flag>>("boost_exact"), py::param<Optional<SmallUnsigned>>("max_edit_distance"),
        py::param<Optional<ListOf<Number>>>("vector"), py::param<Optional<Text>>("vector_field"),
        py::param<Optional<Text>>("vector_metric"), py::param<Optional<Unsigned>>("vector_k"),
        py::param<Optional<Number>>("vector_threshold"), py::param<Optional<Number>>("text_weight"),
        py::param<Optional<Number>>("vector_weight"), py::param<Optional<Flag>>("bypass_ripple"),
        py::param<Optional<Flag>>("bypass_cache"), py::param<Optional<Unsigned>>("limit"),
        py::param<Optional<ListOf<Text>>>("select_fields"), py::param<Optional<ListOf<Text>>>("exclude_fields"),
        py::param<Optional<Dict>>("filters")),
    async_method<ClientOwner>("text_search", "Text search failed",
                              "Full-text search; returns the matching records only, each with its score under "
                              "'_score'.",
                              &text_search, py::param<Text>("collection"), py::param<Text>("query_text"),
                              py::param<Unsigned>("limit")),
    async_method<ClientOwner>("hybrid_search", "Hybrid search failed",
                              "Text and vector search weighted half and half; returns the matching records only, "
                              "each with its score under '_score'.",
                              &hybrid_search, py::param<Text>("collection"), py::param<Text>("query_text"),
                              py::param<ListOf<Number>>("query_vector"), py::param<Unsigned>("limit")),
    async_method<ClientOwner>("distinct_values", "distinct_values failed",
                              "The distinct values of a field: {'collection', 'count', 'field', 'values'}.",
                              &distinct_values, py::param<Text>("collection"), py::param<Text>("field"),
                              py::param<Optional<Dict>>("filter"), py::param<Optional<Flag>>("bypass_ripple"),
                              py::param<Optional<Flag>>("bypass_cache")),
};

}  // namespace

// Builds the CPython method table from the constexpr tuple above. Each row gives the Python name,
// the failure context text, the docstring, the C++ function and its parameter kinds. The kinds
// line up in order with the function's parameters after context and client. For search these are 2
// required and 22 optional parameters. Text maps to std::string, Flag to bool, Number to double,
// Unsigned to std::uint64_t and SmallUnsigned to std::uint32_t.
PyMethodDef* search_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
