// The kernel's log from now on, read through /dev/kmsg, so that a test can
// count what the expander driver logged while it ran.
#pragma once

#include <cstddef>
#include <string>

class KernelLog {
public:
    KernelLog();
    ~KernelLog();
    KernelLog(const KernelLog&) = delete;
    KernelLog& operator=(const KernelLog&) = delete;

    // Lines logged since the object was made (or last cleared) that contain
    // every one of the two texts.
    std::size_t count(const std::string& text, const std::string& also = "");
    void clear();

private:
    void readNew();

    int fd_ = -1;
    std::string lines_;
};
