// Codec entry points for the general types that have no .cpp of their own.
#include "codec/describe.hpp"

MARLUNE_CODEC_INSTANTIATE(marlune::json::Value);
