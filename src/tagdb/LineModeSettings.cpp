// The <Drv> attributes InputEvents, ScanPriority and HeldOutputs.
#include "LineModeSettings.h"

#include <tinyxml2.h>

#include <cstdlib>

#include "TagDatabase.h"

LineModes g_lineModes;

namespace {

constexpr int kLowestPriority = 1;
constexpr int kHighestPriority = 99;

// The loader's rule: strtol of the text, 0 when absent.
int decimalAttribute(const tinyxml2::XMLElement& drv, const char* name, bool& present) {
    const char* text = drv.Attribute(name);
    present = text != nullptr;
    return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
}

// Any number other than 0 switches the mode on. Text without leading digits reads as 0, so "true"
// leaves it off.
bool switchAttribute(const tinyxml2::XMLElement& drv, const char* name) {
    bool present = false;
    int value = decimalAttribute(drv, name, present);
    if (present) gLogger.info("%s : %d", name, value);
    return value != 0;
}

int priorityAttribute(const tinyxml2::XMLElement& drv) {
    bool present = false;
    int value = decimalAttribute(drv, "ScanPriority", present);
    if (!present) return 0;
    // The limits are the SCHED_FIFO priorities of Linux. An explicit ScanPriority="0" is reported
    // here too, while an absent one returned quietly above; both end as 0, which inherits.
    if (value < kLowestPriority || value > kHighestPriority) {
        gLogger.error("ScanPriority %d is outside %d to %d; the scan thread keeps the inherited policy", value,
                      kLowestPriority, kHighestPriority);
        return 0;
    }
    gLogger.info("ScanPriority : %d", value);
    return value;
}

}  // namespace

LineModeSettings parseLineModeSettings(const tinyxml2::XMLElement* drv) {
    LineModeSettings settings;
    // Without a Drv element the defaults stand, with all modes off.
    if (!drv) return settings;
    settings.inputEvents = switchAttribute(*drv, "InputEvents");
    settings.scanPriority = priorityAttribute(*drv);
    settings.heldOutputs = switchAttribute(*drv, "HeldOutputs");
    return settings;
}

// Parsing is complete before the first store. The three stores are separate, so a thread reading
// in between can see one new value beside an old one.
void applyLineModeSettings(const tinyxml2::XMLElement* drv) {
    LineModeSettings settings = parseLineModeSettings(drv);
    g_lineModes.inputEvents.store(settings.inputEvents);
    g_lineModes.scanPriority.store(settings.scanPriority);
    g_lineModes.heldOutputs.store(settings.heldOutputs);
}
