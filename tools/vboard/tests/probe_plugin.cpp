// A plug-in that reads a line the way the driver does, through the C
// library's open and ioctl, to show that dlopen'd code binds to the board.
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" int probe_line_level(const char* chipPath, unsigned line) {
    int chip = open(chipPath, O_RDONLY);
    if (chip < 0) return -1;
    gpiohandle_request request{};
    request.lines = 1;
    request.lineoffsets[0] = line;
    request.flags = GPIOHANDLE_REQUEST_INPUT;
    int rc = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &request);
    close(chip);
    if (rc < 0) return -1;
    gpiohandle_data data{};
    rc = ioctl(request.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
    close(request.fd);
    return rc < 0 ? -1 : data.values[0];
}
