#include "client/schema_cache.hpp"

#include <algorithm>

namespace marlune::schema_cache {
namespace {

// A configured bound beyond this is honoured for eviction but not reserved up
// front, so a huge setting cannot exhaust memory at construction.
constexpr std::uint64_t kMaxReserved = 4096;

}  // namespace

SchemaCache::Inner::Inner(std::uint64_t max_entries) {
  entries.reserve(static_cast<std::size_t>(std::min(max_entries, kMaxReserved)));
}

SchemaCache::SchemaCache(SchemaCacheConfig config)
    : config_(config), enabled_(config.enabled), inner_([this] { return Inner(config_.max_entries); }) {}

SchemaCache::Inner& SchemaCache::inner() const {
  return inner_.get([this] { return Inner(config_.max_entries); });
}

void SchemaCache::handle_schema_changed(std::string_view collection, std::uint64_t version,
                                        std::string_view primary_key_alias) {
  if (!enabled_) return;
  Inner& in = inner();
  // The version check and the store share one hold of the lock, so a stale
  // event racing a newer one can never overwrite it.
  std::lock_guard lock(in.mutex);
  if (auto it = in.entries.find(std::string(collection)); it != in.entries.end() && version <= it->second.version)
    return;
  store_locked(in, collection, std::string(primary_key_alias), version);
}

void SchemaCache::insert(std::string_view collection, std::string primary_key_alias, std::uint64_t version) {
  if (!enabled_) return;
  Inner& in = inner();
  std::lock_guard lock(in.mutex);
  store_locked(in, collection, std::move(primary_key_alias), version);
}

void SchemaCache::store_locked(Inner& in, std::string_view collection, std::string primary_key_alias,
                               std::uint64_t version) {
  SchemaCacheEntry entry{std::move(primary_key_alias), std::chrono::steady_clock::now(), version};
  auto [it, added] = in.entries.insert_or_assign(std::string(collection), std::move(entry));
  if (!added) {
    // Replacing never evicts, even in a full cache.
    touch_lru(in.lru_order, collection);
    return;
  }
  in.lru_order.emplace_back(collection);
  while (in.lru_order.size() > config_.max_entries) {
    in.entries.erase(in.lru_order.front());
    in.lru_order.pop_front();
  }
}

void SchemaCache::touch_lru(std::deque<std::string>& order, std::string_view collection) {
  if (auto it = std::find(order.begin(), order.end(), collection); it != order.end()) order.erase(it);
  order.emplace_back(collection);
}

std::optional<SchemaCacheEntry> SchemaCache::entry(std::string_view collection) const {
  Inner& in = inner();
  std::lock_guard lock(in.mutex);
  auto it = in.entries.find(std::string(collection));
  if (it == in.entries.end()) return std::nullopt;
  return it->second;
}

std::deque<std::string> SchemaCache::lru_order() const {
  Inner& in = inner();
  std::lock_guard lock(in.mutex);
  return in.lru_order;
}

}  // namespace marlune::schema_cache
