/*
 * Works out where a test's files go and clears that place when the test starts. The path is
 * rebuilt at each call from the environment, the build's macros and gtest's current test, so
 * nothing is stored between calls. The listener and the functions that tests call share the same
 * path builders, so the folder emptied and listed is the one handed out. The listener must be
 * installed before the tests run.
 */
#include "support/Artifacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

namespace zorven::test {

namespace fs = std::filesystem;

namespace {

std::string Root() {
  const char* v = std::getenv("ZORVEN_ARTIFACTS");
  // An empty variable counts as unset.
  return v != nullptr && *v != '\0' ? v : ZORVEN_ARTIFACTS;
}

// The current test's full name, as a folder name: "Suite.Name", parameterised tests with their
// parameter ("Clocks/TransportClock.EachClocksTime.../Steady120" becomes
// "Clocks_TransportClock.EachClocksTime..._Steady120").
std::string TestFolder() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "";
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // A slash would otherwise split the name into nested folders.
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

fs::path FolderOf(const std::string& Test) {
  fs::path p = fs::path(Root()) / ZORVEN_BUILD_NAME / ServerName();
  if (!Test.empty()) p /= Test;
  return p;
}

class Listener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::error_code ignored;
    // gtest sets the current test before this call; with an empty name the whole folder of this
    // build and server would be removed.
    fs::remove_all(FolderOf(TestFolder()), ignored);
  }
  void OnTestEnd(const ::testing::TestInfo& Info) override {
    if (!Info.result()->Failed()) return;
    const fs::path dir = FolderOf(TestFolder());
    std::error_code error;
    if (!fs::exists(dir, error)) return;  // a test that keeps nothing
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir, error)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    std::cout << "artifacts kept in " << dir.string() << ":";
    for (const std::string& f : files) std::cout << " " << f;
    std::cout << (files.empty() ? " (none)\n" : "\n");
  }
};

}  // namespace

std::string ServerName() {
  const char* v = std::getenv("ZORVEN_JACK_SERVER");
  return v != nullptr && std::string(v) == "pipewire" ? "pipewire" : "jackd";
}

std::string ArtifactDir() {
  const fs::path dir = FolderOf(TestFolder());
  std::error_code ignored;
  // A failure is not reported here, so the caller meets it when it opens a file.
  fs::create_directories(dir, ignored);
  return dir.string();
}

std::string Artifact(const std::string& Name) { return (fs::path(ArtifactDir()) / Name).string(); }

// gtest owns the listener from here and deletes it.
void WatchArtifacts() { ::testing::UnitTest::GetInstance()->listeners().Append(new Listener); }

}  // namespace zorven::test
