// Fixtures of the GPIO tests: stand-in tool scripts first on PATH, and
// interface records built the way the configuration loader builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "TagDbFixture.h"
#include "ToolScripts.h"
#include "gpio/Gpio.h"

struct TagSpec {
    int pin;
    const char* type;
};

// Adds a configured interface and its tags at the end of the tag table, as the
// loader leaves them: gpioChip -1 (0 on bus -1), lineFd 0, not healthy.
inline InterfaceInfo& addInterface(int bus, int id, const std::vector<TagSpec>& tags = {}) {
    InterfaceInfo card{};
    card.i2cBus = bus;
    card.id = id;
    card.gpioChip = bus == -1 ? 0 : -1;
    int first = tagCountNow();
    for (const TagSpec& spec : tags) {
        int index = first + card.tagCount;
        TagInfo& tag = Tag[index];
        tag = TagInfo{};
        copyField(tag.type, spec.type);
        tag.pin = spec.pin;
        tag.i2cBus = bus;
        tag.id = id;
        card.tagIndex[card.tagCount] = index;
        card.pins[card.tagCount] = spec.pin;
        ++card.tagCount;
    }
    setTagCount(first + card.tagCount);
    std::string key = interfaceKey(bus, id);
    if (bus == -1) GPIOChip[key] = 0;
    return g_Interface[key] = card;
}

// count input tags on pins 0, 1, 2, ...
inline std::vector<TagSpec> inputsOnPins(int count) {
    std::vector<TagSpec> tags;
    for (int pin = 0; pin < count; ++pin) tags.push_back({pin, "DI"});
    return tags;
}

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override { resetTagDatabase(); }
    void TearDown() override {
        release_gpio_handles();
        resetTagDatabase();
    }
};
