// A driver object started on a virtual board, in this process, for tests that
// run the real worker and scan threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "StandardCards.h"
#include "TagDbFixture.h"
#include "driver/DIDO_Driver.h"
#include "vboard/test_board.h"

namespace tags {
constexpr int In2 = tags::kStandardCount;  // card 1_0 (chip 4), line 3
}  // namespace tags

// The standard configuration and a third input on card 1_0.
inline Config boardConfig() { return standardConfig().input("In2", 3, "DI1"); }

class BoardDriverTest : public TagDbTest {
protected:
    void SetUp() override {
        TagDbTest::SetUp();
        addStandardCards(board);
    }
    void TearDown() override {
        driver.stop();
        TagDbTest::TearDown();
    }

    void start(const Config& config) { driver.start(scratch.write("config.xml", config.xml())); }
    // Started, loaded afresh and past the first health pass: every tag of an
    // opened card is good.
    void startAndSettle(const Config& config) {
        size_t loadsBefore = log.count("Total Tags Loaded");
        start(config);
        ASSERT_TRUE(eventually([&] {
            return log.count("Total Tags Loaded") > loadsBefore && read(tags::In0).quality == 0 &&
                   read(tags::Card2).quality == 0;
        }));
    }

    ExternTagData read(int index) {
        ExternTagData record{};
        EXPECT_EQ(driver.readTag(index, &record), 0);
        return record;
    }
    std::vector<ExternTagData> drain(int index) {
        std::vector<ExternTagData> records;
        driver.readTagBuffer(index, records);
        return records;
    }
    vboard::TestBoard board;
    LogCapture log;
    DIDO_Driver driver;
};
