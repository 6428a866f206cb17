// The driver object that the runtime creates, starts, stops and destroys, and
// through which it exchanges tag values.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IDDriver.h"

class DIDO_Driver : public IDDriver {
public:
    DIDO_Driver() = default;
    ~DIDO_Driver() override;

    int start(const std::string& configPath) override;
    void stop() override;
    int restart() override;
    std::string status() override;
    int onHotReload() override;
    int readTag(int index, ExternTagData* record) override;
    int writeTag(int index, ExternTagData* record) override;
    int readTagBuffer(int index, std::vector<ExternTagData>& records) override;
    int writeTagBuffer(int index, const std::vector<ExternTagData>& records) override;

    static void resetGlobals();

private:
    std::thread workerThread;
    std::atomic<bool> running{false};
    std::mutex stateMutex;
};

// The single-value operations exported under plain names.
extern "C" {
__attribute__((visibility("default"))) double DigitalInputOutput_TagRead(int index);
__attribute__((visibility("default"))) void DigitalInputOutput_TagWrite(int index, double value);
}
