// The driver object's lifecycle: start launches the worker thread that runs the
// start-up routine; stop lowers the run flags and joins it.
#include "DIDO_Driver.h"

#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "acquisition/ScanInternal.h"
#include "gpio/HeldOutputs.h"

DIDO_Driver::~DIDO_Driver() { DIDO_Driver::stop(); }

int DIDO_Driver::start(const std::string& configPath) {
    std::puts(" di do driver started \r");
    std::lock_guard<PiMutex> guard(stateMutex);
    if (running.load()) return 1;
    running.store(true);
    DIDOdrvrunning.store(true);
    Re_init_all_globle_variable();
    // Announced before the worker exists, so that a write made as soon as
    // start returns already waits for its held line.
    announce_output_hold();
    // A failed thread creation leaves both flags raised and the worker empty,
    // so that a later stop still lowers them.
    try {
        workerThread = std::thread([configPath] {
            // Named so that a field engineer (and a test) can tell the driver's
            // threads from the runtime's in /proc and in top.
            pthread_setname_np(pthread_self(), "dido-worker");
            KorvelRTUIOInit(configPath);
        });
    } catch (...) {
        withdraw_output_hold();
        throw;
    }
    return 1;
}

void DIDO_Driver::stop() {
    std::lock_guard<PiMutex> guard(stateMutex);
    if (!running.load()) return;
    running.store(false);
    DIDOdrvrunning.store(false);
    wakeScanThread();
    if (workerThread.joinable()) workerThread.join();
    // Made for the scan thread's event wait; nothing is left open for a runtime
    // that unloads the plug-in.
    closeWakeDescriptor();
    std::cout << "[DI DO Driver] DI DO Driver stopped Final. Now you will start again\n" << std::flush;
}

int DIDO_Driver::restart() {
    IDDriver& self = *this;
    self.stop();
    return 1;
}

std::string DIDO_Driver::status() { return running.load() ? "Running" : "Stopped"; }

int DIDO_Driver::onHotReload() {
    std::cout << "[DI DO Driver] DI DO Driver hot reload\n" << std::flush;
    resetGlobals();
    return 1;
}

void DIDO_Driver::resetGlobals() { std::cout << "[DI DO Driver] DI DO Driver globals reset\n" << std::flush; }
