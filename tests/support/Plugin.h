// Loads the driver plug-in the way the RTU runtime does: dlopen, then the
// exported entry points looked up by name.
#pragma once

#include <dlfcn.h>

#include <string>

#include "IDDriver.h"

// The wrappers below call pointers resolved once in the constructor and do not check them, so
// callers test error() first. A driver has to go back through destroy() while the Plugin lives,
// because its code is in the mapped library.
class Plugin {
public:
    explicit Plugin(const std::string& path) {
        // RTLD_NOW binds undefined symbols here, so an unresolved one fails the load instead of a
        // later call.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            error_ = dlerror();
            return;
        }
        create_ = entry<IDDriver* (*)()>("create");
        destroy_ = entry<void (*)(IDDriver*)>("destroy");
        resetDriver_ = entry<void (*)(IDDriver*)>("resetDriver");
        tagRead_ = entry<double (*)(int)>("DigitalInputOutput_TagRead");
        tagWrite_ = entry<void (*)(int, double)>("DigitalInputOutput_TagWrite");
        // A missing symbol only sets the message; the library stays open until the destructor
        // closes it.
        if (!create_ || !destroy_ || !resetDriver_ || !tagRead_ || !tagWrite_)
            error_ = path + " does not export create, destroy, resetDriver and the tag functions";
    }
    ~Plugin() {
        if (handle_) dlclose(handle_);
    }
    // A copy would pass the same handle to dlclose a second time.
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Empty when the library and its entry points were found.
    const std::string& error() const { return error_; }

    IDDriver* create() const { return create_(); }
    void destroy(IDDriver* driver) const { destroy_(driver); }
    void resetDriver(IDDriver* driver) const { resetDriver_(driver); }
    double tagRead(int index) const { return tagRead_(index); }
    void tagWrite(int index, double value) const { tagWrite_(index, value); }

private:
    // The cast is unchecked, so Function must match the exported function's real signature.
    template <typename Function>
    Function entry(const char* name) const {
        return reinterpret_cast<Function>(dlsym(handle_, name));
    }

    void* handle_ = nullptr;
    IDDriver* (*create_)() = nullptr;
    void (*destroy_)(IDDriver*) = nullptr;
    void (*resetDriver_)(IDDriver*) = nullptr;
    double (*tagRead_)(int) = nullptr;
    void (*tagWrite_)(int, double) = nullptr;
    std::string error_;
};
