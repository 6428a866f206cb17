// What one read of a card costs through the board, next to the cheapest
// real ioctl (on a descriptor that is not a line handle), both through the
// interposer as the driver's process sees them.
#include "vboard/test_board.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/gpio.h>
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
