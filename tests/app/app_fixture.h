#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/application.h"
#include "platform/clock.h"
#include "platform/operator.h"

namespace dbr::testing {

namespace fs = std::filesystem;

// A temporary installation folder and a fresh program per test; the current folder
// is put back afterwards, since start-up moves into the program folder.
class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedCwd_ = fs::current_path();
        root = fs::temp_directory_path() /
               ("dbr_app_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        fs::current_path(root);
    }
    void TearDown() override {
        app.reset();
        fs::current_path(savedCwd_);
        fs::remove_all(root);
    }

    std::string Root() const { return root.string(); }

    static void Write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // A registry file whose Pelto key holds the given lines.
    static std::string PeltoKey(const std::string& lines) {
        return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\n" + lines;
    }

    Application& Start(const std::string& registryText) {
        app = std::make_unique<Application>(ui, clock, RegistryFile::Parse(registryText));
        app->Start(false);  // the window's start-up; these tests need no tables
        return *app;
    }

    // A standard installation below root/main with its program folder.
    Application& StartInstalled(const std::string& extra = "") {
        fs::create_directories(root / "main" / "PRG");
        return Start(PeltoKey("MainDir=" + (root / "main").string() + "\n" + extra));
    }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        for (size_t i = 0; i < app->program.log.size(); ++i)
            lines.emplace_back(app->program.log.Line(i));
        return lines;
    }

    fs::path root;
    RecordingOperator ui;
    ManualClock clock{0, 1};  // every reading moves on by a millisecond
    std::unique_ptr<Application> app;

  private:
    fs::path savedCwd_;
};

}  // namespace dbr::testing
