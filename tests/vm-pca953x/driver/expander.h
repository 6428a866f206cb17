// One address of the test module's virtual I2C buses: a 16-line expander whose
// registers, presence, faults and bus time are steered through debugfs, and
// whose chip, once the kernel's expander driver has bound to it, carries the
// label "B-00AA" (bus B, 1 or 2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Expander {
public:
    explicit Expander(int address) : Expander(1, address) {}
    Expander(int bus, int address) : bus_(bus), address_(address) {}

    // Every address bus 1 answers on, 0x20 to 0x27: the cards of the scenarios.
    static std::vector<Expander> all();
    // The same addresses on `bus`. Bus 2's clients exist only once created
    // (setClient), so that bus 1's chips keep their numbers.
    static std::vector<Expander> onBus(int bus);

    int bus() const { return bus_; }
    int address() const { return address_; }
    std::string label() const;
    // N of /dev/gpiochipN that carries the label now; -1 when none does.
    int number() const;

    void pull(unsigned line, int level) const;
    void pullAll(int level) const;
    // One character per line: the level on the pin.
    std::string levels() const;
    // The line's level flipped for `us` microseconds and back; 0: a pulse
    // that ends before the read its interrupt causes.
    void pulse(unsigned line, unsigned us) const;
    // Interrupts taken on the card's INT line (/proc/interrupts).
    uint64_t interrupts() const;
    // A broken INT wire: the line stays released, so the chip's changes
    // raise no interrupt; false mends it.
    void setIntWire(bool intact) const;
    // Whether the card holds its INT line asserted: a change that no read of
    // its port has taken yet.
    bool intAsserted() const;
    // Whether the card's interrupt was raised and the expander driver's
    // handler has not yet finished with it (read the port and reported).
    bool interruptBeingHandled() const;

    // Absent: every transfer fails with `error` (a NACK gives ENXIO or
    // EREMOTEIO, depending on the controller).
    void setPresent(bool present, int error = 0) const;
    void injectErrors(int error, int transfers) const;
    // Each transfer takes its clock count at `hz` plus `extraUs`; 0, 0: no time.
    void setBusTime(unsigned hz, unsigned extraUs) const;
    void losePower() const;

    // Registers as 16-bit words, bit n for line n.
    unsigned output() const { return hexFile("output"); }
    unsigned config() const { return hexFile("config"); }
    uint64_t transfers() const;
    void clearTransfers() const;

    // The I2C client, to which the expander driver binds at creation.
    void setClient(bool exists) const;
    bool hasClient() const;

    // Present, no faults, no bus time, INT wired, every line pulled up, bound.
    void reset() const;

private:
    std::string file(const char* name) const;
    std::string read(const char* name) const;
    void write(const char* name, const std::string& text) const;
    unsigned hexFile(const char* name) const;

    int bus_;
    int address_;
};

// Total transfers on both buses, every address.
uint64_t busTransfers();
// Whether each transfer's bus time is slept (the CPU left to others, as a real
// controller's wait leaves it) instead of spun; spun by default.
void setBusTimeSlept(bool slept);
