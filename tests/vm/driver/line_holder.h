// Another process that holds one line of a chip: Debian's gpioset, kept
// running until the holder is destroyed.
#pragma once

#include <sys/types.h>

#include "vm_chip.h"

class LineHolder {
public:
    LineHolder(const VmChip& chip, unsigned line);
    ~LineHolder();
    LineHolder(const LineHolder&) = delete;
    LineHolder& operator=(const LineHolder&) = delete;

    // True once the kernel reports the line as taken by the tool.
    bool holding() const;

private:
    const VmChip& chip_;
    unsigned line_;
    pid_t pid_ = -1;
};
