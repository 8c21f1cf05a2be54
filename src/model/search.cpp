/*
 * Builds search and distinct-value requests and maps them and their responses to the codec.
 * SearchQuery starts from make and takes a vector through an rvalue-qualified builder, and
 * DistinctValuesQuery takes its filter the same way. The Describe specialisations give each
 * struct's wire keys, whether a member must be read, and when it is written. The instantiation
 * lines at the end pick the formats each type is read from or written to.
 */
#include "model/search.hpp"

#include "codec/describe.hpp"

namespace marlune::search {

// Only query is set; every other member keeps its default.
SearchQuery SearchQuery::make(std::string query) {
  SearchQuery q;
  q.query = std::move(query);
  return q;
}

// Callable only on an rvalue, as in SearchQuery::make("text").vector({0.1, 0.2}). The query is
// moved into the return value, so an lvalue passed through std::move is left moved-from.
SearchQuery SearchQuery::vector(std::vector<double> values) && {
  vector_values = std::move(values);
  return std::move(*this);
}

// Same rvalue pattern as SearchQuery::vector, storing into filter_value, which is written under
// the key "filter".
DistinctValuesQuery DistinctValuesQuery::filter(json::Value value) && {
  filter_value = std::move(value);
  return std::move(*this);
}

}  // namespace marlune::search

namespace marlune::codec {

using namespace marlune::search;

template <>
struct Describe<SearchQuery> {
  using Q = SearchQuery;
  // query is the only member a reading must find and is always written; vector_values goes out
  // under the key "vector".
  static constexpr std::string_view name = "SearchQuery";
  // O and W shorten the common Optional and WhenSet rules.
  static constexpr auto O = Presence::Optional;
  static constexpr auto W = WriteRule::WhenSet;
  // The server expects the two switches and the limit on every search, null
  // when unset; everything else only when given.
  static constexpr auto fields = std::make_tuple(
      field("query", &Q::query, Presence::Required, WriteRule::Always),  //
      field("language", &Q::language, O, W),                             //
      field("case_sensitive", &Q::case_sensitive, O, W),                 //
      field("fuzzy", &Q::fuzzy, O, W),                                   //
      field("min_score", &Q::min_score, O, W),                           //
      field("fields", &Q::fields, O, W),                                 //
      field("weights", &Q::weights, O, W),                               //
      field("enable_stemming", &Q::enable_stemming, O, W),               //
      field("boost_exact", &Q::boost_exact, O, W),                       //
      field("max_edit_distance", &Q::max_edit_distance, O, W),           //
      field("bypass_ripple", &Q::bypass_ripple, O, WriteRule::Always),   //
      field("bypass_cache", &Q::bypass_cache, O, WriteRule::Always),     //
      field("limit", &Q::limit, O, WriteRule::Always),                   //
      field("vector", &Q::vector_values, O, W),                          //
      field("vector_field", &Q::vector_field, O, W),                     //
      field("vector_metric", &Q::vector_metric, O, W),                   //
      field("vector_k", &Q::vector_k, O, W),                             //
      field("vector_threshold", &Q::vector_threshold, O, W),             //
      field("text_weight", &Q::text_weight, O, W),                       //
      field("vector_weight", &Q::vector_weight, O, W),                   //
      field("select_fields", &Q::select_fields, O, W),                   //
      field("exclude_fields", &Q::exclude_fields, O, W),                 //
      field("filters", &Q::filters, O, W));
};

template <>
struct Describe<SearchResult> {
  // All three members are required on read and always written.
  static constexpr std::string_view name = "SearchResult";
  static constexpr auto fields = std::make_tuple(
      field("record", &SearchResult::record, Presence::Required, WriteRule::Always),
      field("score", &SearchResult::score, Presence::Required, WriteRule::Always),
      field("matched_fields", &SearchResult::matched_fields, Presence::Required, WriteRule::Always));
};

template <>
struct Describe<SearchResponse> {
  // All three keys must be present on read.
  static constexpr std::string_view name = "SearchResponse";
  static constexpr auto fields = std::make_tuple(
      field("results", &SearchResponse::results, Presence::Required, WriteRule::Always),
      field("total", &SearchResponse::total, Presence::Required, WriteRule::Always),
      field("execution_time_ms", &SearchResponse::execution_time_ms, Presence::Required, WriteRule::Always));
};

template <>
struct Describe<DistinctValuesQuery> {
  using Q = DistinctValuesQuery;
  static constexpr std::string_view name = "DistinctValuesQuery";
  // Unlike Query, both switches here go out only when set.
  static constexpr auto fields = std::make_tuple(
      field("filter", &Q::filter_value, Presence::Optional, WriteRule::WhenSet),
      field("bypass_ripple", &Q::bypass_ripple, Presence::Optional, WriteRule::WhenSet),
      field("bypass_cache", &Q::bypass_cache, Presence::Optional, WriteRule::WhenSet));
};

template <>
struct Describe<DistinctValuesResponse> {
  using R = DistinctValuesResponse;
  // All four keys must be present on read.
  static constexpr std::string_view name = "DistinctValuesResponse";
  static constexpr auto fields = std::make_tuple(
      field("collection", &R::collection, Presence::Required, WriteRule::Always),
      field("field", &R::field, Presence::Required, WriteRule::Always),
      field("values", &R::values, Presence::Required, WriteRule::Always),
      field("count", &R::count, Presence::Required, WriteRule::Always));
};

}  // namespace marlune::codec

// Requests are instantiated for writing to JSON and MessagePack only; responses for reading from
// them, plus writing as a value.
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::search::SearchQuery);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::search::SearchQuery);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::search::SearchResponse);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::search::SearchResponse);
MARLUNE_CODEC_INSTANTIATE_VALUE_WRITE(marlune::search::SearchResponse);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::search::DistinctValuesQuery);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::search::DistinctValuesQuery);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::search::DistinctValuesResponse);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::search::DistinctValuesResponse);
MARLUNE_CODEC_INSTANTIATE_VALUE_WRITE(marlune::search::DistinctValuesResponse);
