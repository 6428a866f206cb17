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

// Two input cards (1_0 on chip 4, 1_1 on chip 5), an expander output card
// (1_2 on chip 6) and on-board outputs on chip 0.
inline std::string standardConfig(const std::string& extraTags = "", const std::string& drv = "") {
    return "<Options>" +
           (drv.empty() ? std::string("<Drv LogLevel=\"2\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/>") : drv) +
           "<settings>"
           "<interface Name=\"DI1\" I2CBus=\"1\" ID=\"0\"/>"
           "<interface Name=\"DI2\" I2CBus=\"1\" ID=\"1\"/>"
           "<interface Name=\"DOX\" I2CBus=\"1\" ID=\"2\"/>"
           "<interface Name=\"DO\" I2CBus=\"-1\" ID=\"-2\"/>"
           "</settings><Tags>"
           "<Tag Name=\"In0\" Type=\"DI\" Pin=\"0\" interface=\"DI1\"/>"    // 0
           "<Tag Name=\"In1\" Type=\"DI\" Pin=\"1\" interface=\"DI1\"/>"    // 1
           "<Tag Name=\"In2\" Type=\"DI\" Pin=\"3\" interface=\"DI1\"/>"    // 2
           "<Tag Name=\"Card2\" Type=\"DI\" Pin=\"0\" interface=\"DI2\"/>"  // 3
           "<Tag Name=\"OutX\" Type=\"DO\" Pin=\"2\" interface=\"DOX\"/>"   // 4
           "<Tag Name=\"Relay\" Type=\"DO\" Pin=\"5\" interface=\"DO\"/>"   // 5
           + extraTags + "</Tags></Options>";
}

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

    void start(const std::string& xml) { driver.start(scratch.write("config.xml", xml)); }
    // Started, loaded afresh and past the first health pass: every tag of an
    // opened card is good.
    void startAndSettle(const std::string& xml) {
        size_t loadsBefore = log.count("Total Tags Loaded");
        start(xml);
        ASSERT_TRUE(eventually([&] {
            return log.count("Total Tags Loaded") > loadsBefore && read(0).quality == 0 && read(3).quality == 0;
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
