// Stand-ins for the GPIO tools written as small scripts, for the faults the
// virtual board cannot make itself: a tool that is missing, slow, hangs, or
// prints something no real tool prints. The scripts are found before the
// board's own tools, and before anything else on PATH, while the object lives.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vboard/test_board.h"

class ToolScripts {
public:
    // Construct after the board: the board puts its own tools first on PATH,
    // and these go in front of them.
    ToolScripts() : savedPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        std::string pattern = (std::filesystem::temp_directory_path() / "dido-tools-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        setenv("PATH", (dir_ + ":" + savedPath_).c_str(), 1);
    }
    ~ToolScripts() {
        setenv("PATH", savedPath_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ToolScripts(const ToolScripts&) = delete;
    ToolScripts& operator=(const ToolScripts&) = delete;

    // A tool whose body is this shell script text.
    void add(const std::string& name, const std::string& body) const {
        std::string file = write(name, "#!/bin/sh\n" + body + "\n");
        chmod(file.c_str(), 0755);
    }
    // A tool that prints exactly these bytes and exits with the status.
    void printing(const std::string& name, const std::string& bytes, int status = 0) const {
        std::string data = write(name + ".out", bytes);
        add(name, "/bin/cat '" + data + "'\nexit " + std::to_string(status));
    }
    // The board's own tool, for a script that does something first.
    static std::string boardTool(const std::string& name) { return vboard::TestBoard::binDir() + "/" + name; }

    // Only the scripts and the named board tools are found: every other tool is
    // missing, the system's own included.
    void onlyThese(std::initializer_list<const char*> boardTools) const {
        for (const char* name : boardTools) {
            std::filesystem::path link = std::filesystem::path(dir_) / name;
            if (!std::filesystem::exists(link)) std::filesystem::create_symlink(boardTool(name), link);
        }
        setenv("PATH", dir_.c_str(), 1);
    }

    std::string write(const std::string& name, const std::string& contents) const {
        std::string file = dir_ + "/" + name;
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }
    std::string read(const std::string& name) const {
        std::ifstream file(dir_ + "/" + name, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir_ + "/" + name); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string savedPath_;
};
