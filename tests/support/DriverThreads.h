// The driver's own threads, told from the process's others by their names
// ("dido-worker", "dido-scan"): sanitizer runtimes and the tests' own
// captures start and end threads of their own, so a count of all of them says
// nothing about what the driver left running.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

inline std::size_t driverThreadCount() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name.rfind("dido-", 0) == 0) ++count;
        }
        closedir(tasks);
    }
    return count;
}
