// Remembers, per collection, the primary-key alias and schema version last
// announced by a schema-changed event, bounded by a least-recently-written
// order. Fed by the WebSocket dispatcher and SSE subscriptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/scalars.hpp"
#include "net/fork.hpp"

namespace marlune::schema_cache {

struct SchemaCacheConfig {
  types::Duration ttl{300, 0};
  std::uint64_t max_entries = 100;
  bool enabled = false;
};

struct SchemaCacheEntry {
  std::string primary_key_alias;
  std::chrono::steady_clock::time_point inserted_at;
  std::uint64_t version = 0;
};

class SchemaCache {
 public:
  explicit SchemaCache(SchemaCacheConfig config);

  // Applies one event: stored when the collection is new or the version is
  // newer than the stored one; stale and repeated events are ignored.
  void handle_schema_changed(std::string_view collection, std::uint64_t version,
                             std::string_view primary_key_alias);
  // Stores or replaces a collection's entry, evicting the least recently
  // written collections beyond max_entries.
  void insert(std::string_view collection, std::string primary_key_alias, std::uint64_t version);

  const SchemaCacheConfig& config() const { return config_; }
  bool enabled() const { return enabled_; }

  // Observers for tests and diagnostics: a copy of an entry, and the
  // collections from least to most recently written.
  std::optional<SchemaCacheEntry> entry(std::string_view collection) const;
  std::deque<std::string> lru_order() const;

 private:
  // The entries and their lock belong to one process: a forked child starts
  // from an empty cache behind a lock of its own (see net::PerProcess), since
  // a parent's worker may have held the lock, or been half-way through an
  // update, at the fork. Being only a cache, it refills from later events.
  struct Inner {
    explicit Inner(std::uint64_t max_entries);
    std::mutex mutex;
    std::unordered_map<std::string, SchemaCacheEntry> entries;
    std::deque<std::string> lru_order;
  };
  Inner& inner() const;

  // With the lock held.
  void store_locked(Inner& in, std::string_view collection, std::string primary_key_alias,
                    std::uint64_t version);
  static void touch_lru(std::deque<std::string>& order, std::string_view collection);

  const SchemaCacheConfig config_;
  const bool enabled_;
  net::PerProcess<Inner> inner_;
};

}  // namespace marlune::schema_cache
