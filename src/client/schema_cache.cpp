#include "client/schema_cache.hpp"

#include <algorithm>

namespace marlune::schema_cache {
namespace {

// A configured bound beyond this is honoured for eviction but not reserved up
// front, so a huge setting cannot exhaust memory at construction.
constexpr std::uint64_t kMaxReserved = 4096;

}  // namespace

SchemaCache::SchemaCache(SchemaCacheConfig config) : config_(config), enabled_(config.enabled) {
  entries_.reserve(static_cast<std::size_t>(std::min(config_.max_entries, kMaxReserved)));
}

void SchemaCache::handle_schema_changed(std::string_view collection, std::uint64_t version,
                                        std::string_view primary_key_alias) {
  if (!enabled_) return;
  // The version check and the store share one hold of the lock, so a stale
  // event racing a newer one can never overwrite it.
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(std::string(collection)); it != entries_.end() && version <= it->second.version)
    return;
  store_locked(collection, std::string(primary_key_alias), version);
}

void SchemaCache::insert(std::string_view collection, std::string primary_key_alias, std::uint64_t version) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  store_locked(collection, std::move(primary_key_alias), version);
}

void SchemaCache::store_locked(std::string_view collection, std::string primary_key_alias, std::uint64_t version) {
  SchemaCacheEntry entry{std::move(primary_key_alias), std::chrono::steady_clock::now(), version};
  auto [it, added] = entries_.insert_or_assign(std::string(collection), std::move(entry));
  if (!added) {
    // Replacing never evicts, even in a full cache.
    touch_lru(lru_order_, collection);
    return;
  }
  lru_order_.emplace_back(collection);
  while (lru_order_.size() > config_.max_entries) {
    entries_.erase(lru_order_.front());
    lru_order_.pop_front();
  }
}

void SchemaCache::touch_lru(std::deque<std::string>& order, std::string_view collection) {
  if (auto it = std::find(order.begin(), order.end(), collection); it != order.end()) order.erase(it);
  order.emplace_back(collection);
}

std::optional<SchemaCacheEntry> SchemaCache::entry(std::string_view collection) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(collection));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::deque<std::string> SchemaCache::lru_order() const {
  std::lock_guard lock(mutex_);
  return lru_order_;
}

}  // namespace marlune::schema_cache
