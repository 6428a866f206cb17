// Output writes through a gpioset that reports what it was given: its
// arguments, and every descriptor it was started with.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "FaultFixture.h"

struct Descriptor {
    int fd;
    std::string target;
};

class SecurityTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        inherited = ownListing();
        const std::string dir = tools.dir();
        // exec keeps the process, and with it the descriptors, of the tool.
        tools.add("gpioset",
                  "printf '%s\\n' \"$@\" > '" + dir + "/args'\nexec /bin/ls -l /proc/self/fd > '" + dir + "/fds'");
    }

    // One output write; what its gpioset was started with.
    std::vector<Descriptor> writeAndList(std::vector<std::string>* arguments = nullptr) {
        std::remove((tools.dir() + "/fds").c_str());
        plugin().tagWrite(tags::Relay, 1);
        if (arguments) *arguments = lines(tools.read("args"));
        return parseListing(tools.read("fds"));
    }

    // Descriptors other than the standard three, the one ls lists with, and
    // those this process was itself given by whoever started it.
    std::vector<std::string> leaked(const std::vector<Descriptor>& listing) const {
        std::vector<std::string> extra;
        for (const Descriptor& descriptor : listing) {
            if (descriptor.fd <= 2 || inherited.count(std::to_string(descriptor.fd) + " -> " + descriptor.target))
                continue;
            if (descriptor.target.rfind("/proc/", 0) == 0 && descriptor.target.size() > 3 &&
                descriptor.target.compare(descriptor.target.size() - 3, 3, "/fd") == 0)
                continue;
            extra.push_back(std::to_string(descriptor.fd) + " -> " + descriptor.target);
        }
        return extra;
    }

    // What this process has open, as "fd -> target".
    static std::set<std::string> ownListing() {
        std::set<std::string> open;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            open.insert(entry.path().filename().string() + " -> " +
                        std::filesystem::read_symlink(entry.path(), ignored).string());
        }
        return open;
    }
    // How many of this process's descriptors lead to a target containing the text.
    static size_t ownDescriptors(const std::string& text) {
        size_t count = 0;
        for (const std::string& descriptor : ownListing())
            if (descriptor.find(text) != std::string::npos) ++count;
        return count;
    }

    std::set<std::string> inherited;

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> result;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) result.push_back(line);
        return result;
    }

private:
    // "lr-x------ 1 user group 64 Jan  1 00:00 3 -> /proc/1234/fd"
    static std::vector<Descriptor> parseListing(const std::string& text) {
        std::vector<Descriptor> listing;
        for (const std::string& line : lines(text)) {
            size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            size_t start = line.rfind(' ', arrow - 1);
            listing.push_back({std::stoi(line.substr(start + 1, arrow - start - 1)), line.substr(arrow + 4)});
        }
        return listing;
    }
};
