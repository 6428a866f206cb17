// One chip of the test kernel module, steered through its debugfs files:
// the levels the outside world puts on its lines, a bus error for every
// transfer, and whether the chip is registered at all.
#pragma once

#include <string>
#include <vector>

class VmChip {
public:
    explicit VmChip(std::string label) : label_(std::move(label)) {}

    // Labels of every chip that the test module provides.
    static std::vector<std::string> all();

    const std::string& label() const { return label_; }
    // N of the /dev/gpiochipN that carries this label now; -1 when none does.
    int number() const;
    unsigned lineCount() const { return static_cast<unsigned>(levels().size()); }

    void pull(unsigned line, int level) const;
    void pullAll(int level) const;
    // One character per line: the level on the line ('0'/'1') and its
    // direction ('i'/'o'), as the chip itself holds them.
    std::string levels() const;
    std::string directions() const;
    int level(unsigned line) const { return levels().at(line) - '0'; }
    char direction(unsigned line) const { return directions().at(line); }
    // The consumer that holds the line, as the kernel reports it; empty when free.
    std::string consumer(unsigned line) const;

    // Every transfer fails with this errno from now on; 0 makes it answer again.
    void failWith(int error) const;
    void setRegistered(bool registered) const;
    // With the interrupt cut, edge detection is refused and lines requested
    // before get no more edges.
    void setInterrupt(bool wired) const;

    // Registered, answering, every line pulled to `idle`.
    void reset(int idle) const;

private:
    std::string file(const char* name) const;
    std::string read(const char* name) const;
    void write(const char* name, const std::string& text) const;

    std::string label_;
};
