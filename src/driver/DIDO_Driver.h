// The driver object that the runtime creates, starts, stops and destroys, and
// through which it exchanges tag values. Every member function may be called
// by any runtime thread at any priority; only stop (and a start or stop behind
// it on stateMutex) waits for the driver's threads.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "IDDriver.h"
#include "tagdb/PiMutex.h"

class DIDO_Driver : public IDDriver {
public:
    DIDO_Driver() = default;
    ~DIDO_Driver() override;

    // Under stateMutex: raises the run flags and launches the worker.
    int start(const std::string& configPath) override;
    // Under stateMutex: lowers the run flags, wakes the scan thread and joins the worker.
    void stop() override;
    int restart() override;
    std::string status() override;  // reads `running`, no lock
    int onHotReload() override;
    // Never waits: a copy of the tag's published live state.
    int readTag(int index, ExternTagData* record) override;
    // The output write: g_tableLock to resolve and to store, the tool in
    // between with no driver lock held; a held line is set, read back and
    // stored in one pass under g_tableLock.
    int writeTag(int index, ExternTagData* record) override;
    // Takes the queue under g_queueVectorsLock and the tag's mutex, each held
    // for a swap only.
    int readTagBuffer(int index, std::vector<ExternTagData>& records) override;
    int writeTagBuffer(int index, const std::vector<ExternTagData>& records) override;

    static void resetGlobals();

private:
    // Written by start (launch) and stop (join), both under stateMutex.
    std::thread workerThread;
    // Written under stateMutex by start and stop; read by status without a lock.
    std::atomic<bool> running{false};
    // Serialises start and stop. Runtime threads of any priority call both, so a
    // caller waiting here lends its priority to the one inside.
    PiMutex stateMutex;
};

// The single-value operations exported under plain names: any runtime thread,
// with the rules of readTag (TagRead) and writeTag (TagWrite).
extern "C" {
__attribute__((visibility("default"))) double DigitalInputOutput_TagRead(int index);
__attribute__((visibility("default"))) void DigitalInputOutput_TagWrite(int index, double value);
}
