// Loads the driver plug-in the way the RTU runtime does: dlopen, then the
// exported factory functions looked up by name.
#pragma once

#include <string>

#include "IDDriver.h"

class Plugin {
public:
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Empty when the library and its entry points were found.
    const std::string& error() const { return error_; }

    IDDriver* create() const { return create_(); }
    void destroy(IDDriver* driver) const { destroy_(driver); }

private:
    void* handle_ = nullptr;
    IDDriver* (*create_)() = nullptr;
    void (*destroy_)(IDDriver*) = nullptr;
    std::string error_;
};
