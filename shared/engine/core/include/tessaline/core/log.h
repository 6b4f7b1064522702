// The process-wide logger: one "[LEVEL][channel] message" line per call on
// standard error, whole lines serialised under one mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tessaline {

enum class LogLevel : std::int32_t { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4 };

using LogSink = std::function<void(LogLevel, const std::string&)>;

// "TRACE" ... "ERROR"; "?" for any other value.
const char* log_level_name(LogLevel level);

// Writes whatever the level; the minimum level is for callers that filter.
void log_message(LogLevel level, const char* channel, const std::string& message);

LogLevel set_log_level(LogLevel level); // returns the previous level
LogLevel log_level();

} // namespace tessaline
