#include "model/query.hpp"

#include "codec/describe.hpp"

namespace marlune::codec {

template <>
struct Describe<types::Query> {
  using Q = types::Query;
  static constexpr std::string_view name = "Query";
  // The server expects the cache switch and both field lists on every find,
  // null when unset; the other options only when given.
  static constexpr auto fields = std::make_tuple(
      field("filter", &Q::filter, Presence::Optional, WriteRule::WhenSet),
      field("sort", &Q::sort, Presence::Optional, WriteRule::WhenSet),
      field("limit", &Q::limit, Presence::Optional, WriteRule::WhenSet),
      field("skip", &Q::skip, Presence::Optional, WriteRule::WhenSet),
      field("join", &Q::join, Presence::Optional, WriteRule::WhenSet),
      field("bypass_cache", &Q::bypass_cache, Presence::Optional, WriteRule::Always),
      field("select_fields", &Q::select_fields, Presence::Optional, WriteRule::Always),
      field("exclude_fields", &Q::exclude_fields, Presence::Optional, WriteRule::Always),
      field("bypass_ripple", &Q::bypass_ripple, Presence::Optional, WriteRule::WhenSet));
};

}  // namespace marlune::codec

MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::types::Query);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::types::Query);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::types::Query);
