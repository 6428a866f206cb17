// The RTU runtime's driver interface, as the plug-in compiles against it.
// The runtime calls the operations by their position in the virtual table and
// exchanges ExternTagData records byte for byte, so neither may change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ExternTagData {
    double value;       // 0 or 1 for an input, the last written value for an output
    uint8_t quality;    // 0 means good
    int64_t timestamp;  // milliseconds since 1970-01-01 00:00 UTC
};

// Pin the byte layout on every target ABI, 32-bit ARM included.
static_assert(offsetof(ExternTagData, value) == 0, "ExternTagData::value at offset 0");
static_assert(offsetof(ExternTagData, quality) == 8, "ExternTagData::quality at offset 8");
static_assert(offsetof(ExternTagData, timestamp) == 16, "ExternTagData::timestamp at offset 16");
static_assert(sizeof(ExternTagData) == 24, "ExternTagData is 24 bytes");
static_assert(alignof(ExternTagData) == 8, "ExternTagData is 8-byte aligned");

class IDDriver {
public:
    virtual ~IDDriver() {}
    virtual int start(const std::string& configPath) = 0;
    virtual void stop() = 0;
    virtual int restart() = 0;
    virtual std::string status() = 0;
    virtual int onHotReload() = 0;
    virtual int readTag(int index, ExternTagData* record) = 0;
    virtual int writeTag(int index, ExternTagData* record) = 0;
    virtual int readTagBuffer(int index, std::vector<ExternTagData>& records) = 0;
    virtual int writeTagBuffer(int index, const std::vector<ExternTagData>& records) = 0;
};

// Entry points that the runtime looks up by name.
extern "C" {
IDDriver* create();
void destroy(IDDriver* driver);
void resetDriver(IDDriver* driver);
}
