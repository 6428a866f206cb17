#include "Shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace host {
namespace {

Shutdown* signalTarget = nullptr;

void onSignal(int) {
    // Only async-signal-safe work here: an atomic store and a write.
    if (signalTarget) signalTarget->raise("signal");
}

}  // namespace

Shutdown::Shutdown() { openPipe(pipe_, O_CLOEXEC | O_NONBLOCK); }

Shutdown::~Shutdown() {
    if (signalTarget == this) signalTarget = nullptr;
}

void Shutdown::raise(const char* reason) {
    const char* none = nullptr;
    reason_.compare_exchange_strong(none, reason);
    raised_.store(true);
    // Nobody ever reads the byte, so the pipe stays readable.
    char byte = 1;
    ssize_t ignored = write(pipe_.write.get(), &byte, 1);
    (void)ignored;
}

bool Shutdown::waitFor(std::chrono::milliseconds timeout) const {
    if (raised()) return true;
    pollfd wait{pipe_.read.get(), POLLIN, 0};
    int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
    while (poll(&wait, 1, ms) < 0 && errno == EINTR) {
        if (raised()) return true;
    }
    return raised();
}

void Shutdown::catchSignals() {
    signalTarget = this;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace host
