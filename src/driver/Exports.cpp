// The entry points that the runtime looks up by name.
#include "DIDO_Driver.h"

extern "C" {

__attribute__((visibility("default"))) IDDriver* create() { return new DIDO_Driver(); }

__attribute__((visibility("default"))) void destroy(IDDriver* driver) { delete driver; }

__attribute__((visibility("default"))) void resetDriver(IDDriver* driver) {
    if (!driver) return;
    driver->stop();
    driver->onHotReload();
}

}  // extern "C"
