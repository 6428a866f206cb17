// Standard output or error turned into a pipe that the console reads, so that
// what the plug-in and the tools it starts write there passes through the
// console first.
#pragma once

#include <functional>
#include <string_view>

#include "gpio/UniqueFd.h"

namespace host {

struct PipeRedirect {
    UniqueFd original;  // a close-on-exec copy of what the descriptor was
    UniqueFd readEnd;   // the console's end of the pipe
};

// Makes descriptor `target` the write end of a new pipe. The descriptor itself
// stays inheritable: the tools the plug-in starts write there too. False, with
// errno set and `target` as it was, when it cannot.
bool redirectIntoPipe(int target, PipeRedirect& redirect);

// Points `target` back at `original`. That closes the pipe's last writer in
// this process, so the reader of the pipe then sees its end.
void restoreFromPipe(int target, int original);

// Reads fd to its end and hands on each line with its line end, and a last
// piece without one.
void readLines(int fd, const std::function<void(std::string_view line)>& take);

}  // namespace host
