// Change notifications the server pushes for a collection: records changed,
// or the collection's schema changed. They arrive on a WebSocket connection
// (as the payload of a typed message) and on the SSE subscription of a
// collection (as an event's data text); the client only ever reads them.
//
// Readers: codec::from_json, codec::from_value and codec::from_msgpack are
// instantiated for both records. Code that reads them nested inside another
// described message includes model/notifications_codec.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/io.hpp"
#include "codec/json_value.hpp"

namespace marlune::notifications {

struct MutationNotificationPayload {
  std::string collection;
  std::string event;  // free text, passed on unchecked
  std::vector<std::string> record_ids;
  // Whatever the server sent, of any kind; null and absence both read as
  // unset, so a present value is never JSON null.
  std::optional<json::Value> records;
  std::string timestamp;  // kept as received, never parsed as a time

  bool operator==(const MutationNotificationPayload&) const = default;
};

struct SchemaChangedPayload {
  std::string collection;
  std::uint64_t version = 0;
  std::string primary_key_alias;

  bool operator==(const SchemaChangedPayload&) const = default;
};

}  // namespace marlune::notifications
