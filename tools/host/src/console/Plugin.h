// The plug-in, loaded the way the RTU runtime loads it: dlopen, then the three
// entry points looked up by name.
#pragma once

#include <optional>
#include <string>

#include "IDDriver.h"

namespace host {

class Plugin {
public:
    // Loads the library at `path` and resolves create, destroy and resetDriver.
    // On failure `error` holds one line saying what is missing.
    static std::optional<Plugin> load(const std::string& path, std::string& error);

    // libdido_driver.so in the directory of this executable.
    static std::string defaultPath();

    IDDriver* create() const { return create_(); }
    void destroy(IDDriver* driver) const { destroy_(driver); }
    void resetDriver(IDDriver* driver) const { resetDriver_(driver); }
    const std::string& path() const { return path_; }

private:
    using CreateFn = IDDriver* (*)();
    using DriverFn = void (*)(IDDriver*);

    std::string path_;
    CreateFn create_ = nullptr;
    DriverFn destroy_ = nullptr;
    DriverFn resetDriver_ = nullptr;
};

}  // namespace host
