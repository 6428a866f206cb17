// What --check asks of the device: gpiodetect's listing, and the line
// requests the driver makes at start, each made once and released at once.
#pragma once

#include <string>
#include <vector>

#include "gpio/UniqueFd.h"

namespace host::check {

struct LineInfo {
    int error = 0;  // non-zero: the chip gave no line info (errno)
    bool used = false;
    bool output = false;
    std::string consumer;
};

// One chip device, opened read-only as the driver opens it, for as long as
// the object lives.
class ChipProbe {
public:
    explicit ChipProbe(int chip);

    // 0, or the errno of opening the device.
    int openError() const { return openError_; }
    const std::string& path() const { return path_; }

    LineInfo lineInfo(int offset) const;
    // Requests the lines as plain inputs in one request, like the driver's card
    // handle, and releases them again. 0, or the errno of the refusal.
    int requestInputs(const std::vector<int>& offsets) const;
    // The same request with edge detection on both edges, as the driver makes
    // it in the event mode. 0, or the errno of the refusal.
    int requestEventInputs(const std::vector<int>& offsets) const;

private:
    int chip_;
    std::string path_;
    UniqueFd fd_;
    int openError_ = 0;
};

// "held by another process (consumer \"dido\")", "the card does not answer
// (Input/output error)", ...: why a request with this errno failed.
std::string requestFailureText(int error, const LineInfo& info);

}  // namespace host::check
