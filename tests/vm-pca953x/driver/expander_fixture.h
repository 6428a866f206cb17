// The driver plug-in started against the kernel's expander driver, bound to
// the eight expanders of the test module's I2C bus 1 (0x20 to 0x27, chips
// gpiochip4 to gpiochip11, keys 1_0 to 1_7). Built on the real-kernel tier's
// fixture: one test per process, waits with deadlines, order and counts only.
#pragma once

#include <iostream>
#include <string>

#include "driver_fixture.h"
#include "expander.h"
#include "kernel_log.h"

namespace cards {
inline const Expander in0{0x20};      // key 1_0: most input scenarios
inline const Expander pulled{0x21};   // key 1_1: stops answering
inline const Expander in2{0x22};      // key 1_2
inline const Expander in3{0x23};      // key 1_3
inline const Expander outputs{0x24};  // key 1_4: an output card
inline const Expander absent{0x25};   // key 1_5: absent at start
// 0x26 (key 1_6) is never configured: the health pass warns about it once
// per pass, which lets a test count passes.
inline const Expander deleted{0x27};  // key 1_7: its client is deleted (run last)
}  // namespace cards

class OnExpanders : public DriverInVm {
protected:
    void SetUp() override {
        for (const Expander& expander : Expander::all()) expander.reset();
        DriverInVm::SetUp();
    }

    static std::string chipOf(const Expander& expander) { return std::to_string(expander.number()); }
    // A measured figure, collected by the guest script into the tier's output.
    static void figure(const std::string& text) { std::cout << "FIGURE " << text << std::endl; }
    static std::string interfaceText(const Expander& expander, int id) {
        return "Interface=1_" + std::to_string(id) + " Chip=" + chipOf(expander) +
               " I2CBus=1 ID=" + std::to_string(id) + " | ";
    }

    KernelLog kernelLog;
};
