#include "chat/models.hpp"

#include "chat/models_codec.hpp"

namespace marlune::chat {

std::string_view provider_state_name(ProviderState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < codec::kProviderStateNames.size() ? codec::kProviderStateNames[index] : "unknown";
}

}  // namespace marlune::chat

MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::Models);
// The model names of one provider: a plain list of text.
MARLUNE_CODEC_INSTANTIATE_JSON_READ(std::vector<std::string>);
// Only for the link: the transport's answer handlers can decode either format.
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::Models);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(std::vector<std::string>);
