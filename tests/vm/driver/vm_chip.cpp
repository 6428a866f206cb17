/*
 * Works on the test chips by two routes: debugfs files under kRoot set and read the simulated
 * state, while the /dev/gpiochipN devices give the kernel's view. The label is a chip's fixed
 * identity, and number() searches for its N on each call, so the answer stays right after the chip
 * is registered again. A failed debugfs read or write throws, whereas an absent chip gives -1 from
 * number().
 */
#include "vm_chip.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

const char* const kRoot = "/sys/kernel/debug/vmgpio";

// Gives an empty list when the directory cannot be opened. An empty prefix matches every name that
// does not start with a dot.
std::vector<std::string> dirEntries(const char* path, const char* prefix) {
    std::vector<std::string> names;
    DIR* dir = opendir(path);
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0)
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// Returns an empty label on failure, so number() passes over a device that has just gone.
std::string chipLabel(const std::string& device) {
    int fd = open(("/dev/" + device).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    gpiochip_info info{};
    std::string label;
    if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0)
        label.assign(info.label, strnlen(info.label, sizeof(info.label)));
    close(fd);
    return label;
}

}  // namespace

std::vector<std::string> VmChip::all() { return dirEntries(kRoot, ""); }

int VmChip::number() const {
    for (const std::string& device : dirEntries("/dev", "gpiochip")) {
        if (chipLabel(device) == label_) return std::stoi(device.substr(std::strlen("gpiochip")));
    }
    return -1;
}

std::string VmChip::consumer(unsigned line) const {
    const int chip = number();
    int fd = chip < 0 ? -1 : open(("/dev/gpiochip" + std::to_string(chip)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the chip of " + label_);
    gpioline_info info{};
    info.line_offset = line;
    const int rc = ioctl(fd, GPIO_GET_LINEINFO_IOCTL, &info);
    // close() may change errno, so it is saved for the message first.
    const int saved = errno;
    close(fd);
    if (rc != 0) throw std::runtime_error("GPIO_GET_LINEINFO_IOCTL on " + label_ + ": " + std::strerror(saved));
    // The kernel sets this flag for lines held from user space too, so it tells a held line from a
    // free one.
    if (!(info.flags & GPIOLINE_FLAG_KERNEL)) return {};
    const std::string name(info.consumer, strnlen(info.consumer, sizeof(info.consumer)));
    // A holder without a name must not look like a free line.
    return name.empty() ? "(unnamed)" : name;
}

void VmChip::pull(unsigned line, int level) const { write("pull", std::to_string(line) + " " + std::to_string(level)); }

void VmChip::pullAll(int level) const {
    for (unsigned line = 0, n = lineCount(); line < n; ++line) pull(line, level);
}

std::string VmChip::levels() const { return read("levels"); }

std::string VmChip::directions() const { return read("directions"); }

void VmChip::failWith(int error) const { write("error", std::to_string(error)); }

void VmChip::setInterrupt(bool wired) const { write("irq", wired ? "1" : "0"); }

void VmChip::setRegistered(bool registered) const { write("registered", registered ? "1" : "0"); }

// Registers and clears the error first, because the module raises no edge for a pull while either
// is wrong. The interrupt setting is left alone, as are the directions and latches of a chip that
// was already registered.
void VmChip::reset(int idle) const {
    setRegistered(true);
    failWith(0);
    pullAll(idle);
}

std::string VmChip::file(const char* name) const { return std::string(kRoot) + "/" + label_ + "/" + name; }

std::string VmChip::read(const char* name) const {
    std::ifstream in(file(name));
    std::string text;
    // getline drops the newline, so the length of levels() is the line count.
    if (!std::getline(in, text)) throw std::runtime_error("cannot read " + file(name));
    return text;
}

void VmChip::write(const char* name, const std::string& text) const {
    // One write() per command: the module parses each write on its own.
    int fd = open(file(name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file(name) + ": " + std::strerror(errno));
    ssize_t n = ::write(fd, text.data(), text.size());
    int saved = errno;
    close(fd);
    // A short write counts as a failure too.
    if (n != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write '" + text + "' to " + file(name) + ": " + std::strerror(saved));
}
