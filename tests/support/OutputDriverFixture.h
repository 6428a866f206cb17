// A driver on the virtual board whose tests write outputs, with or without
// the driver holding their lines.
#pragma once

#include <gtest/gtest.h>

#include "BoardDriverFixture.h"

class OutputDriverTest : public BoardDriverTest {
protected:
    // Started and settled; with `held`, also past the hold of the output lines.
    void startWith(const Config& config, bool held) {
        const size_t holds = log.count("output lines held");
        startAndSettle(held ? Config(config).drv("HeldOutputs=\"1\"") : config);
        if (held) {
            ASSERT_TRUE(log.waitFor("output lines held", holds + 1));
        }
    }
    void write(int index, double value) {
        ExternTagData record{value, 0, 0};
        ASSERT_EQ(driver.writeTag(index, &record), 0);
    }
};
