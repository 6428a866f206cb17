#include "LineSink.h"

namespace host {

void LineSink::write(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::lock_guard<std::mutex> guard(mutex_);
    std::fwrite(whole.data(), 1, whole.size(), out_);
    std::fflush(out_);
}

}  // namespace host
