/*
 * Builds a Client from the builder's settings. It checks that base_url and api_key are set and
 * that the URL parses, fills each unset setting with its default, and then creates the transport,
 * the token manager and the schema cache that the client shares.
 */
#include "client/client.hpp"

namespace marlune::client {

Result<Client> ClientBuilder::build() && {
  if (!base_url) return error::fail(Error::invalid_config("base_url is required"));
  if (!api_key) return error::fail(Error::invalid_config("api_key is required"));
  auto parsed = net::Url::parse(*base_url);
  if (!parsed) return error::fail(Error::invalid_url(std::move(parsed.error().message)));

  const auto effective_timeout = timeout.value_or(std::chrono::seconds(30));
  // Only an explicit Json choice turns MessagePack off.
  const bool use_msgpack = format.value_or(BodyFormat::MessagePack) != BodyFormat::Json;
  auto http = http::HttpClient::create(*base_url, effective_timeout, max_retries.value_or(3),
                                       should_retry.value_or(true), use_msgpack);
  if (!http) return error::fail(std::move(http.error()));

  // The token manager gets the parsed URL and the same time-out as the transport.
  auto auth = std::make_shared<auth::AuthManager>(std::move(*api_key), std::move(*parsed), effective_timeout);
  auto cache = std::make_shared<schema_cache::SchemaCache>(schema_cache::SchemaCacheConfig{
      schema_cache_ttl.value_or(types::Duration{300, 0}), schema_cache_max.value_or(100), schema_cache});
  return Client(std::move(*base_url), std::move(*http), std::move(auth), std::move(cache));
}

}  // namespace marlune::client
