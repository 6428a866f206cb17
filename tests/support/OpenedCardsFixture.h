// Cards of a virtual board in this process, loaded and with their line
// handles opened the way the set-up opens them, for tests that run the scan
// passes themselves instead of the scan thread.
#pragma once

#include <deque>

#include "Config.h"
#include "LogCapture.h"
#include "TagDbFixture.h"
#include "gpio/Gpio.h"
#include "vboard/test_board.h"

class OpenedCardsTest : public TagDbTest {
protected:
    void TearDown() override {
        release_gpio_handles();
        TagDbTest::TearDown();
    }
    // Loads the configuration, sizes the change queues, finds the chips and
    // opens the handles.
    void openCards(const Config& config) {
        loadDriverXML(scratch.write("c.xml", config.xml()));
        replaceChangeQueues(tagCountNow());
        gpio_detect();
        init_gpio_handles();
    }
    // The records queued for the tag, taken as a runtime thread takes them.
    std::deque<ExternTagData> take(int index) {
        std::deque<ExternTagData> taken;
        TagLiveState current;
        takeChangeQueue(index, taken, current);
        return taken;
    }

    vboard::TestBoard board;
    LogCapture log;
};
