#include "Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace host {
namespace {

std::string lastDlError() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}

// A bare file name would send dlopen searching the library path; the user
// means the file in the current directory.
std::string asFilePath(const std::string& path) { return path.find('/') == std::string::npos ? "./" + path : path; }

template <typename Fn>
bool resolve(void* library, const char* name, Fn& target, const std::string& path, std::string& error) {
    dlerror();
    void* symbol = dlsym(library, name);
    if (!symbol) {
        error = "plug-in '" + path + "' does not export '" + name + "': " + lastDlError();
        return false;
    }
    target = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

std::optional<Plugin> Plugin::load(const std::string& path, std::string& error) {
    Plugin plugin;
    plugin.path_ = asFilePath(path);
    // The library stays loaded until the process ends: unloading it would
    // gain nothing and would hide its code from leak and race reports.
    void* library = dlopen(plugin.path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        error = "cannot load plug-in: " + lastDlError();
        return std::nullopt;
    }
    if (!resolve(library, "create", plugin.create_, plugin.path_, error) ||
        !resolve(library, "destroy", plugin.destroy_, plugin.path_, error) ||
        !resolve(library, "resetDriver", plugin.resetDriver_, plugin.path_, error)) {
        dlclose(library);
        return std::nullopt;
    }
    return plugin;
}

std::string Plugin::defaultPath() {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "./libdido_driver.so";
    std::string directory(self, static_cast<std::size_t>(length));
    directory.erase(directory.find_last_of('/') + 1);
    return directory + "libdido_driver.so";
}

}  // namespace host
