// Our logging library: one line per message on standard error, with a
// millisecond wall-clock time, the severity, the logger's name and the text.
// Every member is safe against every other, init included.
#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "KorvelLogger.h"
#include "KorvelLoggerSink.h"
#include "tagdb/PiMutex.h"

namespace KorvelLogger {
namespace {

// Priority inheritance: a real-time thread that logs must not wait behind a
// lower thread kept off the CPU while it holds the output.
PiMutex& outputMutex() {
    static PiMutex mutex;
    return mutex;
}

Sink& sink() {
    static Sink installed;
    return installed;
}

std::atomic<int> currentLevel{LEVEL_INFO};
std::atomic<bool> sinkTakesEveryLevel{false};

// KORVEL_LOG_LEVEL=0..3 overrides the configured level, so that an integrator
// can see debug lines without editing the configuration.
int levelOverride() {
    static const int override = [] {
        const char* text = std::getenv("KORVEL_LOG_LEVEL");
        if (!text || text[0] < '0' || text[0] > '3' || text[1] != '\0') return -1;
        return text[0] - '0';
    }();
    return override;
}

bool enabled(Level level) {
    if (sinkTakesEveryLevel.load(std::memory_order_relaxed)) return true;
    int threshold = levelOverride() >= 0 ? levelOverride() : currentLevel.load(std::memory_order_relaxed);
    return static_cast<int>(level) >= threshold;
}

const char* severityName(Level level) {
    switch (level) {
        case LEVEL_DEBUG: return "DEBUG";
        case LEVEL_INFO: return "INFO";
        case LEVEL_WARN: return "WARN";
        default: return "ERROR";
    }
}

// The format attributes carry the compile-time check of every caller's format
// through to the va_list.
__attribute__((format(printf, 1, 0))) std::string formatMessage(const char* format, va_list args) {
    char buffer[512];
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (length < 0) return std::string();
    std::string text;
    if (static_cast<size_t>(length) < sizeof buffer) {
        text.assign(buffer, length);
    } else {
        text.resize(length);
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    // Messages may carry their own line end; the log adds exactly one.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void writeLine(Level level, const std::string& name, const std::string& message) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s.%03d %s %s: %s\n", stamp, static_cast<int>(now.tv_usec / 1000), severityName(level),
                 name.c_str(), message.c_str());
}

}  // namespace

void setSink(Sink installed, bool everyLevel) {
    std::lock_guard<PiMutex> guard(outputMutex());
    sinkTakesEveryLevel.store(installed && everyLevel, std::memory_order_relaxed);
    sink() = std::move(installed);
}

void Logger::init(const std::string& name, Level level) {
    std::lock_guard<PiMutex> guard(outputMutex());
    name_ = name;
    currentLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

namespace {

__attribute__((format(printf, 3, 0))) void emit(const std::string& name, Level level, const char* format,
                                                va_list args) {
    if (!enabled(level)) return;
    std::string message = formatMessage(format, args);
    std::lock_guard<PiMutex> guard(outputMutex());
    if (sink())
        sink()(level, name, message);
    else
        writeLine(level, name, message);
}

}  // namespace

// name_ is read only under the output mutex, since init may replace it meanwhile.
#define KORVEL_LOGGER_OUTPUT(member, level)              \
    void Logger::member(const char* format, ...) const { \
        va_list args;                                    \
        va_start(args, format);                          \
        emit(name_, level, format, args);                \
        va_end(args);                                    \
    }

KORVEL_LOGGER_OUTPUT(debug, LEVEL_DEBUG)
KORVEL_LOGGER_OUTPUT(info, LEVEL_INFO)
KORVEL_LOGGER_OUTPUT(warn, LEVEL_WARN)
KORVEL_LOGGER_OUTPUT(error, LEVEL_ERROR)

#undef KORVEL_LOGGER_OUTPUT

}  // namespace KorvelLogger
