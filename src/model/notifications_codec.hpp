// Wire descriptions of the change notifications, for the .cpp files that read
// them nested inside another described message (the WebSocket envelope).
#pragma once

#include "codec/describe.hpp"
#include "model/notifications.hpp"

namespace marlune::codec {

template <>
struct Describe<notifications::MutationNotificationPayload> {
  using M = notifications::MutationNotificationPayload;
  static constexpr std::string_view name = "MutationNotificationPayload";
  static constexpr auto R = Presence::Required;
  static constexpr auto A = WriteRule::Always;
  // "records" is optional, but an array form still needs its element (null
  // for none): Optional, not Defaulted.
  static constexpr auto fields = std::make_tuple(field("collection", &M::collection, R, A),
                                                 field("event", &M::event, R, A),
                                                 field("record_ids", &M::record_ids, R, A),
                                                 field("records", &M::records, Presence::Optional, A),
                                                 field("timestamp", &M::timestamp, R, A));
};

template <>
struct Describe<notifications::SchemaChangedPayload> {
  using S = notifications::SchemaChangedPayload;
  static constexpr std::string_view name = "SchemaChangedPayload";
  static constexpr auto R = Presence::Required;
  static constexpr auto A = WriteRule::Always;
  static constexpr auto fields = std::make_tuple(field("collection", &S::collection, R, A),
                                                 field("version", &S::version, R, A),
                                                 field("primary_key_alias", &S::primary_key_alias, R, A));
};

}  // namespace marlune::codec
