#include "tessaline/core/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tessaline {

namespace {
std::mutex log_mutex;
std::atomic<std::int32_t> min_level{static_cast<std::int32_t>(LogLevel::INFO)};
} // namespace

const char* log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::TRACE:
        return "TRACE";
    case LogLevel::DEBUG:
        return "DEBUG";
    case LogLevel::INFO:
        return "INFO";
    case LogLevel::WARN:
        return "WARN";
    case LogLevel::ERROR:
        return "ERROR";
    }
    return "?";
}

void log_message(LogLevel level, const char* channel, const std::string& message) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "[%s][%s] %s\n", log_level_name(level), channel, message.c_str());
}

LogLevel set_log_level(LogLevel level) {
    return static_cast<LogLevel>(min_level.exchange(static_cast<std::int32_t>(level)));
}

LogLevel log_level() {
    return static_cast<LogLevel>(min_level.load());
}

} // namespace tessaline
