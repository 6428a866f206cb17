// The plug-in loaded by dlopen on a virtual board, with what every row of the
// fault matrix checks afterwards: the driver still runs, the inputs that were
// not hit still deliver every change, and nothing was lost on the way.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "OutputCapture.h"
#include "PluginFixture.h"
#include "ToolScripts.h"

using KorvelLogger::LEVEL_DEBUG;
using KorvelLogger::LEVEL_ERROR;
using KorvelLogger::LEVEL_INFO;
using KorvelLogger::LEVEL_WARN;

struct Input {
    int tag;
    int chip;
    int line;
};
constexpr Input kIn0{.tag = tags::In0, .chip = 4, .line = 0};
constexpr Input kIn1{.tag = tags::In1, .chip = 4, .line = 1};
constexpr Input kCard2{.tag = tags::Card2, .chip = 5, .line = 0};

class FaultTest : public PluginTest {
protected:
    std::vector<ExternTagData> drain(int index) {
        std::vector<ExternTagData> records;
        driver->readTagBuffer(index, records);
        return records;
    }
    // The records delivered since the last call for this tag. A drain without
    // news answers with the current state, which is then the record seen last.
    std::vector<ExternTagData> news(int index) {
        std::vector<ExternTagData> records = drain(index);
        auto last = lastSeen.find(index);
        if (records.size() == 1 && last != lastSeen.end() && sameRecord(records[0], last->second)) records.clear();
        if (!records.empty()) lastSeen[index] = records.back();
        return records;
    }
    static bool sameRecord(const ExternTagData& a, const ExternTagData& b) {
        return a.value == b.value && a.quality == b.quality && a.timestamp == b.timestamp;
    }

    // Drives the input so that its tag takes the value (inputs read inverted)
    // and waits until the driver has seen it.
    bool setTagInput(const Input& input, int value) {
        board.setInput(input.chip, input.line, value ? 0 : 1);
        return eventually([&] { return read(input.tag).value == value && read(input.tag).quality == 0; });
    }

    // The driver is running and delivers every change of this input exactly
    // once, in order.
    void expectAcquires(const Input& input) {
        SCOPED_TRACE("input of tag " + std::to_string(input.tag));
        EXPECT_EQ(driver->status(), "Running");
        int start = static_cast<int>(read(input.tag).value);
        news(input.tag);
        std::vector<int> expected;
        for (int step = 1; step <= 3; ++step) {
            int value = (start + step) % 2;
            ASSERT_TRUE(setTagInput(input, value));
            expected.push_back(value);
        }
        std::vector<int> delivered;
        for (const ExternTagData& record : news(input.tag)) {
            EXPECT_EQ(record.quality, 0);
            delivered.push_back(static_cast<int>(record.value));
        }
        EXPECT_EQ(delivered, expected);
    }

    // The tag table outlives a start, so a tag counts as settled only once this
    // start has loaded it and made it good.
    void start(const std::string& path) {
        startedAt = wallClockMs();
        driver->start(path);
    }
    void restart(const std::string& path) {
        driver->stop();
        start(path);
    }
    bool settled(int index) {
        return eventually([&] {
            ExternTagData record{};
            return driver->readTag(index, &record) == 0 && record.quality == 0 && record.timestamp >= startedAt;
        });
    }
    void startSettled() {
        start(config);
        ASSERT_TRUE(settled(tags::In0));
        ASSERT_TRUE(settled(tags::Card2));
    }
    static int64_t wallClockMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    int64_t startedAt = 0;

    std::map<int, ExternTagData> lastSeen;
    ToolScripts tools;  // after the board, so that its scripts come first
};
