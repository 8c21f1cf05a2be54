// The logging facade: debug and warning records with a target name. The
// library installs no sink; an embedding program (or a test) may set one.
#pragma once

#include <string_view>

namespace marlune::utils {

enum class LogLevel : unsigned char { Debug, Warn };

using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);

// Installs `sink` (nullptr removes it). Records below `min_level` are not
// formatted at all.
void set_log_sink(LogSink sink, LogLevel min_level = LogLevel::Debug);
bool log_enabled(LogLevel level) noexcept;
void log(LogLevel level, std::string_view target, std::string_view message);

inline constexpr std::string_view kLogClient = "marlune_client::client";
inline constexpr std::string_view kLogAuth = "marlune_client::auth";
inline constexpr std::string_view kLogHttp = "marlune_client::http";

}  // namespace marlune::utils
