/*
 * Instantiates JSON writing for both tool-call bodies from their wire descriptions.
 */
#include "chat/tools.hpp"

#include "chat/tools_codec.hpp"

MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::ToolResultBody);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::chat::KeepaliveBody);
