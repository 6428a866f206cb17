#include "ChipProbe.h"

#include "gpio/LineRequestV2.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Check.h"
#include "gpio/GpioParse.h"
#include "gpio/LineRequestV2.h"
#include "gpio/ToolProcess.h"

namespace host::check {
namespace {

// Visible in the kernel's line info while the check holds a line, so that a
// line it still holds is not taken for the driver's.
constexpr char kCheckConsumer[] = "dido-check";
constexpr int kListingLineSize = 256;

std::string withoutLineEnd(const char* text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace

std::optional<ListedChip> parseListedChip(const std::string& line) {
    // The number as the driver reads it; label and line count as gpiodetect
    // prints them: "%s [%s] (%u lines)".
    int number = -1, bus = -1, address = -1;
    bool expanderForm = parseDetectLine(line.c_str(), number, bus, address);
    if (!expanderForm && std::sscanf(line.c_str(), "gpiochip%d", &number) != 1) return std::nullopt;
    std::size_t open = line.find('[');
    std::size_t close = line.rfind("] (");
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ListedChip chip;
    chip.number = number;
    chip.label = line.substr(open + 1, close - open - 1);
    if (std::sscanf(line.c_str() + close, "] (%d lines)", &chip.lines) != 1) return std::nullopt;
    return chip;
}

Listing runGpiodetect() {
    Listing listing;
    gpio_tool::ToolProcess tool;
    if (!tool.start({.words = {"gpiodetect"}, .mergeStderr = true}, gpio_tool::Output::Read)) {
        listing.failure = std::string("cannot run gpiodetect: ") + std::strerror(errno);
        return listing;
    }
    std::string otherText;
    char piece[kListingLineSize];
    while (tool.readLine(piece, sizeof piece)) {
        std::string line = withoutLineEnd(piece);
        if (auto chip = parseListedChip(line))
            listing.chips.push_back(*chip);
        else if (!line.empty() && otherText.empty())
            otherText = line;
    }
    int status = tool.finish();
    if (status != 0) {
        listing.failure = !otherText.empty() ? otherText
                          : status < 0       ? std::string("gpiodetect did not finish")
                                             : "gpiodetect exited with status " + std::to_string(status);
    }
    return listing;
}

ChipProbe::ChipProbe(int chip) : chip_(chip), path_("/dev/gpiochip" + std::to_string(chip)) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) openError_ = errno;
}

LineInfo ChipProbe::lineInfo(int offset) const {
    LineInfo info;
    gpioline_info kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.line_offset = static_cast<uint32_t>(offset);
    if (ioctl(fd_.get(), GPIO_GET_LINEINFO_IOCTL, &kernel) < 0) {
        info.error = errno;
        return info;
    }
    info.used = (kernel.flags & GPIOLINE_FLAG_KERNEL) != 0;
    info.output = (kernel.flags & GPIOLINE_FLAG_IS_OUT) != 0;
    info.consumer.assign(kernel.consumer, strnlen(kernel.consumer, sizeof kernel.consumer));
    return info;
}

int ChipProbe::requestInputs(const std::vector<int>& offsets) const {
    if (offsets.empty() || offsets.size() > GPIOHANDLES_MAX) return EINVAL;
    gpiohandle_request request;
    std::memset(&request, 0, sizeof request);
    request.lines = static_cast<uint32_t>(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) request.lineoffsets[i] = static_cast<uint32_t>(offsets[i]);
    request.flags = GPIOHANDLE_REQUEST_INPUT;
    std::strncpy(request.consumer_label, kCheckConsumer, sizeof request.consumer_label - 1);
    if (ioctl(fd_.get(), GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) return errno;
    const UniqueFd released(request.fd);  // the lines go back at once
    return 0;
}

int ChipProbe::requestEventInputs(const std::vector<int>& offsets) const {
    std::vector<int32_t> lines(offsets.begin(), offsets.end());
    int fd = line_v2::requestEventInputs(chip_, lines.data(), static_cast<int>(lines.size()), kCheckConsumer);
    if (fd < 0) return -fd;
    const UniqueFd released(fd);
    return 0;
}

std::string requestFailureText(int error, const LineInfo& info) {
    switch (error) {
        case EBUSY:
            if (info.error == 0 && !info.consumer.empty())
                return "held by another process (consumer \"" + info.consumer + "\")";
            if (info.error == 0) return "held by another process (no consumer name)";
            return std::string("held by another process (the chip gives no line info to name it: ") +
                   std::strerror(info.error) + ")";
        case EACCES:
        case EPERM: return "permission denied";
        case ENODEV:
        case ENOENT: return std::string("chip gone (") + std::strerror(error) + ")";
        case EIO:
        case EREMOTEIO:
        case ENXIO:
        case ETIMEDOUT: return std::string("the card does not answer (") + std::strerror(error) + ")";
        default: return std::string("refused: ") + std::strerror(error);
    }
}

}  // namespace host::check
