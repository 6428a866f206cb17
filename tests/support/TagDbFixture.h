// Puts the process-wide tag database back to its load-time state around each
// test (resetTagDatabase, beside the globals), and writes configuration files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tagdb/TagDatabase.h"

// A scratch directory for configuration files, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dido-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string write(const std::string& name, const std::string& contents) const {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class TagDbTest : public ::testing::Test {
protected:
    void SetUp() override { resetTagDatabase(); }
    void TearDown() override { resetTagDatabase(); }
    ScratchDir scratch;
};
