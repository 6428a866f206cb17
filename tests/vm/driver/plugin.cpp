/*
 * Keeps a load or lookup failure as text instead of throwing; create() and destroy() may be called
 * only while error() is empty.
 */
#include "plugin.h"

#include <dlfcn.h>

Plugin::Plugin(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = dlerror();
        return;
    }
    create_ = reinterpret_cast<IDDriver* (*)()>(dlsym(handle_, "create"));
    destroy_ = reinterpret_cast<void (*)(IDDriver*)>(dlsym(handle_, "destroy"));
    if (!create_ || !destroy_) error_ = path + " does not export create and destroy";
}

Plugin::~Plugin() {
    if (handle_) dlclose(handle_);
}
