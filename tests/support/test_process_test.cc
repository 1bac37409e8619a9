// The test-process library's promise that nothing a test program starts or
// makes outlives it: its children end with it, however it ends, and its
// temporary directory goes (at its exit, or when the next program starts
// after a kill). Driven through a small program that starts children and
// then ends as a failing test can (child_spawner.cc).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/p_proc.h"
#include "tests/support/child_process.h"
#include "tests/support/test_process.h"

#ifndef CHILD_SPAWNER_NAME
#error "the build names the spawner (tests/CMakeLists.txt)"
#endif

namespace {

using test_support::ChildProcess;

struct Spawned {
  std::string dir;
  std::vector<int64_t> children;
};

Spawned ReadSpawned(const std::string& text) {
  Spawned s;
  std::istringstream lines(text);
  std::string word, value;
  while (lines >> word) {
    if (word == "dir" && lines >> value) s.dir = value;
    if (word == "child" && lines >> value) s.children.push_back(std::stoll(value));
  }
  return s;
}

bool AnyRunning(const std::vector<int64_t>& pids) {
  for (int64_t pid : pids) {
    if (test_support::ProcessRunning(pid)) return true;
  }
  return false;
}

TEST(TestProcess, ChildrenAndDirectoryEndWithTheProgramHoweverItEnds) {
  const struct {
    const char* ending;
    bool killed;  // by the test, as ctest's time-out does
  } cases[] = {{"wait", true}, {"abort", false}, {"terminate", false}, {"exit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    const std::string work = test_support::MakeTempDir("mproxy-spawn-test");
    ChildProcess spawner({PLEXA2::JoinPath(PLEXA2::ExecutableDir(), CHILD_SPAWNER_NAME), "3", c.ending}, "",
                         PLEXA2::JoinPath(work, "spawner.err"));
    ASSERT_TRUE(spawner.started()) << "system error " << spawner.start_error();
    const std::string said = spawner.ReadOutputUntil("ready\n", test_support::kWaitLimit);
    const Spawned s = ReadSpawned(said);
    ASSERT_EQ(s.children.size(), 3u) << said << test_support::ReadFile(PLEXA2::JoinPath(work, "spawner.err"));
    ASSERT_FALSE(s.dir.empty()) << said;
    if (c.killed) {
      // The others end by themselves at once, and may take the children
      // with them before this line.
      EXPECT_TRUE(test_support::ProcessRunning(s.children[0]));
      spawner.Kill();
    }
    EXPECT_NE(spawner.Wait(std::chrono::seconds(60)), -1000);

    EXPECT_TRUE(test_support::WaitUntil([&] { return !AnyRunning(s.children); }))
        << "a child outlived the program that started it";
    // Gone at the exit, or else swept as a later program's first directory
    // would sweep it (or another test program running now already did). A
    // killed program's files may stay held a moment after it has ended (on
    // Windows the system closes its handles after): a sweep that meets them
    // leaves the directory to the next.
    EXPECT_TRUE(test_support::WaitUntil([&] {
      test_support::RemoveTempDirsOfEndedPrograms(test_support::TempBase());
      return !std::filesystem::exists(s.dir) && !std::filesystem::exists(s.dir + ".owner");
    })) << s.dir;
    test_support::RemoveTempDir(work);
  }
}

// The sweep leaves what is not a dead program's: a live program's
// directory (this one's), and a directory whose owner file names a live
// process.
TEST(TestProcess, SweepKeepsTheDirectoriesOfLivePrograms) {
  const std::string mine = test_support::MakeTempDir("mproxy-sweep-mine");
  const std::string base = test_support::MakeTempDir("mproxy-sweep-base");
  const std::string dead = PLEXA2::JoinPath(base, "dead-AAAAAA");
  const std::string live = PLEXA2::JoinPath(base, "live-BBBBBB");
  const std::string stray = PLEXA2::JoinPath(base, "stray-CCCCCC");
  ChildProcess ended({PLEXA2::JoinPath(PLEXA2::ExecutableDir(), CHILD_SPAWNER_NAME)}, PLEXA2::JoinPath(base, "o"),
                     PLEXA2::JoinPath(base, "e"));
  ASSERT_TRUE(ended.started());
  ASSERT_NE(ended.Wait(std::chrono::seconds(60)), -1000);
  for (const auto& [dir, owner] : {std::pair<std::string, int64_t>{dead, ended.pid()},
                                   std::pair<std::string, int64_t>{live, test_support::ProcessId()}}) {
    std::filesystem::create_directories(dir + "/inside");
    std::ofstream(dir + ".owner") << "temporary test directory of process " << owner << "\n";
  }
  std::filesystem::create_directories(stray);  // an owner file of another form: not ours
  std::ofstream(stray + ".owner") << "something else\n";

  EXPECT_EQ(test_support::RemoveTempDirsOfEndedPrograms(base), 1);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(dead + ".owner"));
  EXPECT_TRUE(std::filesystem::exists(live + "/inside"));
  EXPECT_TRUE(std::filesystem::exists(stray));
  EXPECT_TRUE(std::filesystem::exists(mine));
  test_support::RemoveTempDir(base);
  test_support::RemoveTempDir(mine);
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_FALSE(std::filesystem::exists(mine + ".owner"));
}

}  // namespace
