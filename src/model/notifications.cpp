/*
 * Instantiates the JSON, value and MessagePack readers for both notification payloads, using the
 * field descriptions that notifications_codec.hpp supplies. Each payload gets all three readers.
 */
#include "model/notifications.hpp"

#include "model/notifications_codec.hpp"

// The client never writes a notification: only the readers are instantiated.
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::notifications::MutationNotificationPayload);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::notifications::MutationNotificationPayload);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::notifications::MutationNotificationPayload);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::notifications::SchemaChangedPayload);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::notifications::SchemaChangedPayload);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::notifications::SchemaChangedPayload);
