// The plug-in loaded the way the runtime loads it, on a virtual board.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "IDDriver.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "Plugin.h"
#include "StandardCards.h"
#include "vboard/test_board.h"

// The plug-in stays loaded for the process, as a runtime keeps it.
inline Plugin& plugin() {
    static Plugin* loaded = [] {
        auto* library = new Plugin(DIDO_PLUGIN_PATH);
        if (!library->error().empty()) throw std::runtime_error(library->error());
        return library;
    }();
    return *loaded;
}

inline std::string writeFile(const std::string& dir, const std::string& name, const std::string& contents) {
    std::string path = dir + "/" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + path);
    std::fputs(contents.c_str(), file);
    std::fclose(file);
    return path;
}

namespace tags {
constexpr int Lost = tags::kStandardCount;  // an output whose card has no chip
}  // namespace tags

// The standard configuration and an output whose card has no chip.
inline Config pluginConfig() { return standardConfig().card("NoChip", 3, 9).output("Lost", 1, "NoChip"); }

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        addStandardCards(board);
        config = writeFile(board.dir(), "config.xml", pluginConfig().xml());
    }
    void TearDown() override {
        if (driver) plugin().destroy(driver);
    }
    void startSettled() {
        driver->start(config);
        ASSERT_TRUE(eventually([&] {
            ExternTagData a{}, b{};
            return driver->readTag(tags::In0, &a) == 0 && driver->readTag(tags::Card2, &b) == 0 && a.quality == 0 &&
                   b.quality == 0;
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
