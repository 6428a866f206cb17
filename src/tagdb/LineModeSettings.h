// The opt-in line modes of <Drv>: edge-event inputs, a real-time scan thread and
// output lines held by the driver. Absent attributes keep every mode off.
#pragma once

#include <atomic>

namespace tinyxml2 {
class XMLElement;
}

struct LineModeSettings {
    bool inputEvents = false;    // input cards request their lines with edge detection
    int scanPriority = 0;        // SCHED_FIFO priority of the scan thread; 0 inherits
    bool heldOutputs = false;    // output lines are held open and set by ioctl
    bool parallelBuses = false;  // the poll pass reads each I2C bus on a thread of its own
};

// Written by the scan thread's configuration load and read by it afterwards;
// heldOutputs is also read by runtime threads that write outputs, hence atomic.
struct LineModes {
    std::atomic<bool> inputEvents{false};
    std::atomic<int> scanPriority{0};
    std::atomic<bool> heldOutputs{false};
    std::atomic<bool> parallelBuses{false};
};
extern LineModes g_lineModes;

// Parses the attributes of <Drv> (null when the element is missing) by their
// declarations (Attributes.h). Only attributes that are present are logged;
// a bad value is warned about and leaves its mode off.
LineModeSettings parseLineModeSettings(const tinyxml2::XMLElement* drv);

// Parses and publishes the settings of one configuration load.
void applyLineModeSettings(const tinyxml2::XMLElement* drv);
