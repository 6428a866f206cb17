// The plug-in loaded the way the runtime loads it, on a virtual board.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "IDDriver.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "StandardCards.h"
#include "vboard/test_board.h"

struct Plugin {
    Plugin() {
        handle = dlopen(DIDO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(dlerror());
        create = reinterpret_cast<IDDriver* (*)()>(dlsym(handle, "create"));
        destroy = reinterpret_cast<void (*)(IDDriver*)>(dlsym(handle, "destroy"));
        resetDriver = reinterpret_cast<void (*)(IDDriver*)>(dlsym(handle, "resetDriver"));
        tagRead = reinterpret_cast<double (*)(int)>(dlsym(handle, "DigitalInputOutput_TagRead"));
        tagWrite = reinterpret_cast<void (*)(int, double)>(dlsym(handle, "DigitalInputOutput_TagWrite"));
        if (!create || !destroy || !resetDriver || !tagRead || !tagWrite)
            throw std::runtime_error("missing entry point");
    }
    // The plug-in stays loaded for the process, as a runtime keeps it.
    void* handle;
    IDDriver* (*create)();
    void (*destroy)(IDDriver*);
    void (*resetDriver)(IDDriver*);
    double (*tagRead)(int);
    void (*tagWrite)(int, double);
};

inline Plugin& plugin() {
    static Plugin loaded;
    return loaded;
}

inline std::string writeFile(const std::string& dir, const std::string& name, const std::string& contents) {
    std::string path = dir + "/" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + path);
    std::fputs(contents.c_str(), file);
    std::fclose(file);
    return path;
}

// Two input cards, an expander output card, on-board outputs, and an output
// whose card has no chip.
inline std::string pluginConfig() {
    return "<Options><Drv LogLevel=\"2\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/><settings>"
           "<interface Name=\"DI1\" I2CBus=\"1\" ID=\"0\"/>"
           "<interface Name=\"DI2\" I2CBus=\"1\" ID=\"1\"/>"
           "<interface Name=\"DOX\" I2CBus=\"1\" ID=\"2\"/>"
           "<interface Name=\"NoChip\" I2CBus=\"3\" ID=\"9\"/>"
           "<interface Name=\"DO\" I2CBus=\"-1\" ID=\"-2\"/>"
           "</settings><Tags>"
           "<Tag Name=\"In0\" Type=\"DI\" Pin=\"0\" interface=\"DI1\"/>"      // 0
           "<Tag Name=\"In1\" Type=\"DI\" Pin=\"1\" interface=\"DI1\"/>"      // 1
           "<Tag Name=\"Card2\" Type=\"DI\" Pin=\"0\" interface=\"DI2\"/>"    // 2
           "<Tag Name=\"OutX\" Type=\"DO\" Pin=\"2\" interface=\"DOX\"/>"     // 3
           "<Tag Name=\"Relay\" Type=\"DO\" Pin=\"5\" interface=\"DO\"/>"     // 4
           "<Tag Name=\"Lost\" Type=\"DO\" Pin=\"1\" interface=\"NoChip\"/>"  // 5
           "</Tags></Options>";
}

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        addStandardCards(board);
        config = writeFile(board.dir(), "config.xml", pluginConfig());
    }
    void TearDown() override {
        if (driver) plugin().destroy(driver);
    }
    void startSettled() {
        driver->start(config);
        ASSERT_TRUE(eventually([&] {
            ExternTagData a{}, b{};
            return driver->readTag(0, &a) == 0 && driver->readTag(2, &b) == 0 && a.quality == 0 && b.quality == 0;
        }));
    }
    ExternTagData read(int index) {
        ExternTagData record{};
        EXPECT_EQ(driver->readTag(index, &record), 0);
        return record;
    }

    vboard::TestBoard board;
    LogCapture log;
    std::string config;
    IDDriver* driver = plugin().create();
};
