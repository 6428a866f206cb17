#include "expander.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vm_chip.h"

namespace {

const char* const kRoot = "/sys/kernel/debug/vi2c";

std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    // An empty file fails here just like one that cannot be opened.
    if (!std::getline(in, text)) throw std::runtime_error("cannot read " + path);
    return text;
}

}  // namespace

std::vector<Expander> Expander::all() { return onBus(1); }

std::vector<Expander> Expander::onBus(int bus) {
    std::vector<Expander> list;
    for (int address = 0x20; address <= 0x27; ++address) list.emplace_back(bus, address);
    return list;
}

std::string Expander::label() const {
    char text[16];
    std::snprintf(text, sizeof text, "%d-%04x", bus_, address_);
    return text;
}

int Expander::number() const { return VmChip(label()).number(); }

void Expander::pull(unsigned line, int level) const {
    write("pull", std::to_string(line) + " " + std::to_string(level));
}

void Expander::pullAll(int level) const {
    for (unsigned line = 0; line < 16; ++line) pull(line, level);
}

std::string Expander::levels() const { return read("levels"); }

void Expander::pulse(unsigned line, unsigned us) const {
    write("pulse", std::to_string(line) + " " + std::to_string(us));
}

uint64_t Expander::interrupts() const {
    // "IRQ: COUNT... vi2c-int HWIRQ Level B-00AA": the counts are per CPU.
    std::ifstream in("/proc/interrupts");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" vi2c-int ") == std::string::npos) continue;
        // The label must end the line. The size check comes first because the unsigned subtraction
        // would wrap on a shorter line.
        if (line.size() < label().size() || line.compare(line.size() - label().size(), label().size(), label()) != 0)
            continue;
        // Counts follow the colon, and extraction stops at the first word that is no number: "12 3
        // vi2c-int" sums to 15.
        std::istringstream fields(line.substr(line.find(':') + 1));
        uint64_t sum = 0;
        uint64_t count = 0;
        while (fields >> count) sum += count;
        return sum;
    }
    // Throwing keeps an unbound card from looking like one with zero interrupts.
    throw std::runtime_error("no interrupt of " + label() + " in /proc/interrupts");
}

void Expander::setPresent(bool present, int error) const {
    // The error code goes in before the presence changes, so that the first failing transfer
    // already reports it. Passing 0 leaves the earlier code in place.
    if (error != 0) write("nack", std::to_string(error));
    write("present", present ? "1" : "0");
}

void Expander::setIntWire(bool intact) const { write("int", intact ? "1" : "0"); }

bool Expander::intAsserted() const { return read("int").rfind('0', 0) == 0; }

bool Expander::interruptBeingHandled() const { return read("irq").rfind('1', 0) == 0; }

void Expander::injectErrors(int error, int transfers) const {
    write("inject", std::to_string(error) + " " + std::to_string(transfers));
}

void Expander::setBusTime(unsigned hz, unsigned extraUs) const {
    write("bus_hz", std::to_string(hz));
    write("bus_us", std::to_string(extraUs));
}

void Expander::losePower() const { write("power_loss", "1"); }

uint64_t Expander::transfers() const { return std::stoull(read("transfers")); }

void Expander::clearTransfers() const { write("transfers", "0"); }

void Expander::setClient(bool exists) const { write("client", exists ? "1" : "0"); }

bool Expander::hasClient() const { return read("client") == "1"; }

void Expander::reset() const {
    setPresent(true, ENXIO);
    injectErrors(0, 0);
    setBusTime(0, 0);
    setIntWire(true);
    pullAll(1);
    setClient(true);
}

std::string Expander::file(const char* name) const {
    // Bus 1's addresses at the top, bus 2's under bus2/.
    char dir[16];
    if (bus_ == 1)
        std::snprintf(dir, sizeof dir, "%02x", address_);
    else
        std::snprintf(dir, sizeof dir, "bus%d/%02x", bus_, address_);
    return std::string(kRoot) + "/" + dir + "/" + name;
}

std::string Expander::read(const char* name) const { return readLine(file(name)); }

void Expander::write(const char* name, const std::string& text) const {
    // One write() per command: the module parses each write on its own.
    const int fd = open(file(name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file(name) + ": " + std::strerror(errno));
    // The leading :: selects the system call; a plain write would find the member function.
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Saved because close may overwrite errno before the message is built.
    const int saved = errno;
    close(fd);
    if (n != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write '" + text + "' to " + file(name) + ": " + std::strerror(saved));
}

unsigned Expander::hexFile(const char* name) const {
    return static_cast<unsigned>(std::stoul(read(name), nullptr, 16));
}

uint64_t busTransfers() { return std::stoull(readLine(std::string(kRoot) + "/transfers")); }

void setBusTimeSlept(bool slept) {
    std::ofstream out(std::string(kRoot) + "/bus_sleep");
    out << (slept ? "1" : "0") << std::flush;
    if (!out) throw std::runtime_error("cannot set " + std::string(kRoot) + "/bus_sleep");
}
