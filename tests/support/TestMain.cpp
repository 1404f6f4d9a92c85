// The main of the test programs: widgets run on Qt's offscreen platform unless a test program
// is started with a display of its own (the system tests under Xvfb set QT_QPA_PLATFORM).

#include <gtest/gtest.h>

#include <cstdlib>

#include <vcl/Forms.h>

#include "support/Artifacts.h"

namespace {

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Application->Initialize(); }
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);
  zorven::test::WatchArtifacts();
  return RUN_ALL_TESTS();
}
