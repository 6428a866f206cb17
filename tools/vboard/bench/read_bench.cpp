// What one read of a card costs through the board, next to the cheapest
// real ioctl (on a descriptor that is not a line handle), both through the
// interposer as the driver's process sees them; and for a v2 request, a read
// by mask and the round trip of an edge: the level set, the request woken
// by poll, the event read.
#include "vboard/test_board.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {

int requestCard(int chip, unsigned lines) {
    int fd = ::open(("/dev/gpiochip" + std::to_string(chip)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the board's chip");
    gpiohandle_request request{};
    request.lines = lines;
    request.flags = GPIOHANDLE_REQUEST_INPUT;
    for (unsigned i = 0; i < lines; ++i) request.lineoffsets[i] = i;
    std::snprintf(request.consumer_label, sizeof request.consumer_label, "bench");
    if (::ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) throw std::runtime_error("line request refused");
    ::close(fd);
    return request.fd;
}

void BoardCardRead(benchmark::State& state) {
    vboard::TestBoard board;
    const auto lines = static_cast<unsigned>(state.range(0));
    board.addChip(4, "1-0020", static_cast<int>(lines));
    int handle = requestCard(4, lines);
    gpiohandle_data data{};
    for (auto _ : state) {
        if (::ioctl(handle, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(data);
    }
    ::close(handle);
}
BENCHMARK(BoardCardRead)->Arg(16)->Arg(64);

int requestV2(int chip, unsigned lines, uint64_t flags) {
    int fd = ::open(("/dev/gpiochip" + std::to_string(chip)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the board's chip");
    gpio_v2_line_request request{};
    request.num_lines = lines;
    request.config.flags = flags;
    for (unsigned i = 0; i < lines; ++i) request.offsets[i] = i;
    std::snprintf(request.consumer, sizeof request.consumer, "bench");
    if (::ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &request) < 0) throw std::runtime_error("v2 line request refused");
    ::close(fd);
    return request.fd;
}

void BoardCardReadV2(benchmark::State& state) {
    vboard::TestBoard board;
    const auto lines = static_cast<unsigned>(state.range(0));
    board.addChip(4, "1-0020", static_cast<int>(lines));
    int fd = requestV2(4, lines, GPIO_V2_LINE_FLAG_INPUT);
    gpio_v2_line_values values{};
    values.mask = lines == 64 ? ~uint64_t{0} : (uint64_t{1} << lines) - 1;
    for (auto _ : state) {
        if (::ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(values);
    }
    ::close(fd);
}
BENCHMARK(BoardCardReadV2)->Arg(16)->Arg(64);

// In one process: what a change costs from the control call to the event in
// the reader's hands (the cross-process wake adds a scheduler hop on top).
void BoardEdgeRoundTrip(benchmark::State& state) {
    vboard::TestBoard board;
    board.addChip(4, "1-0020", 16);
    int fd = requestV2(4, 1, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING);
    int level = 1;
    gpio_v2_line_event event{};
    for (auto _ : state) {
        level ^= 1;
        board.setInput(4, 0, level);
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 1000) != 1 || ::read(fd, &event, sizeof event) != sizeof event) {
            state.SkipWithError("no event");
        }
        benchmark::DoNotOptimize(event);
    }
    ::close(fd);
}
BENCHMARK(BoardEdgeRoundTrip);

void PlainIoctlOnOtherDescriptor(benchmark::State& state) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    gpiohandle_data data{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data));
    }
    ::close(fd);
}
BENCHMARK(PlainIoctlOnOtherDescriptor);

}  // namespace

BENCHMARK_MAIN();
