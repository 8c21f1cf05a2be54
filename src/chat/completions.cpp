#include "chat/completions.hpp"

#include "chat/completions_codec.hpp"

// Requests are only written and answers only read, always as JSON; the
// answer of a completion also becomes the JSON value Python is given.
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::RawCompletionRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::RawCompletionResponse);
MARLUNE_CODEC_INSTANTIATE_VALUE_WRITE(marlune::chat::RawCompletionResponse);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::EmbedRequest);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::EmbedResponse);
// Only for the link: the transport's answer handler can decode either
// format, though a completion is always answered in JSON.
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::RawCompletionResponse);
