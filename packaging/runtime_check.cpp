// The smallest runtime: built against the installed headers through
// pkg-config, it logs through the installed logging library, loads the
// installed plug-in by path and drives one driver object without starting it.
//   usage: runtime_check PLUGIN
#include <IDDriver.h>
#include <KorvelLogger.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "runtime_check: %s\n", what.c_str());
    return 1;
}

template <typename Fn>
Fn lookup(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: runtime_check PLUGIN");
    KorvelLogger::Logger log;
    log.init("runtime_check", KorvelLogger::LEVEL_INFO);

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) return fail(std::string("cannot load the plug-in: ") + dlerror());
    auto create = lookup<IDDriver* (*)()>(library, "create");
    auto destroy = lookup<void (*)(IDDriver*)>(library, "destroy");
    auto resetDriver = lookup<void (*)(IDDriver*)>(library, "resetDriver");
    if (!create || !destroy || !resetDriver) return fail("the plug-in lacks create, destroy or resetDriver");

    IDDriver* driver = create();
    if (!driver) return fail("create returned no driver");
    const std::string status = driver->status();
    ExternTagData record{};
    const int rejected = driver->readTag(-1, &record);
    destroy(driver);
    if (status != "Stopped") return fail("a new driver reports '" + status + "', not Stopped");
    if (rejected != -1) return fail("readTag(-1) returned " + std::to_string(rejected) + ", not -1");
    log.info("plug-in %s: create, status, readTag and destroy work", argv[1]);
    return 0;
}
