// The maker's logging library, as the plug-in compiles against it.
#pragma once

#include <string>

namespace KorvelLogger {

// Ordered by severity, as the filter compares numbers: at LEVEL_WARN an info message, 1, is below
// 2 and dropped.
enum Level {
    LEVEL_DEBUG = 0,
    LEVEL_INFO = 1,
    LEVEL_WARN = 2,
    LEVEL_ERROR = 3,
};

class Logger {
public:
    Logger() {}
    ~Logger() {}

    // The name belongs to this logger, but the level applies to all loggers in the process.
    void init(const std::string& name, Level level);

    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    std::string name_;
};

}  // namespace KorvelLogger
