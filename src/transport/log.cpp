/*
 * Holds the sink and minimum level in two process-wide atomics; the level is stored before the
 * sink is published with release order, so a reader whose acquire load sees the new sink also sees
 * its level.
 */
#include "transport/log.hpp"

#include <atomic>

namespace marlune::utils {
namespace {

std::atomic<LogSink> g_sink{nullptr};
std::atomic<int> g_min_level{0};

}  // namespace

void set_log_sink(LogSink sink, LogLevel min_level) {
  g_min_level.store(static_cast<int>(min_level), std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}

bool log_enabled(LogLevel level) noexcept {
  return g_sink.load(std::memory_order_acquire) != nullptr &&
         static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

// The sink is loaded once, so a concurrent removal cannot turn the checked pointer into a call
// through null.
void log(LogLevel level, std::string_view target, std::string_view message) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire);
      sink && static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed))
    sink(level, target, message);
}

}  // namespace marlune::utils
