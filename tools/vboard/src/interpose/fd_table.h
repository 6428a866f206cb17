// This process's descriptors that stand for board chips and line handles.
// Looking a descriptor up is one atomic load, so every ioctl of the process
// can afford it.
#pragma once

#include "chardev.h"
#include "linereq.h"

#include <memory>
#include <vector>

namespace vboard::interpose {

struct Tracked {
    // Event: a v1 line event request, which is a v2 request underneath.
    enum class Kind { Chip, Handle, Request, Event };
    Kind kind;
    ChipRef chip;         // for Kind::Chip
    LineHandle handle;    // for Kind::Handle
    LineRequest request;  // for Kind::Request and Kind::Event
};

// False when the descriptor is beyond what the table covers.
bool track(int fd, std::unique_ptr<Tracked> what) noexcept;
// nullptr for descriptors that are not ours.
Tracked* find(int fd) noexcept;
std::unique_ptr<Tracked> untrack(int fd) noexcept;
// Every tracked descriptor, in increasing order.
std::vector<int> trackedDescriptors();

}  // namespace vboard::interpose
