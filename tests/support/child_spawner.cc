// A small test program that does what a test program does with children
// and then ends the way a failing one can, for
// tests/support/test_process_test.cc.
//
// usage: child_spawner CHILDREN ENDING
//   Makes a temporary directory, starts CHILDREN copies of itself that only
//   sleep, prints "dir PATH", one "child PID" per child and "ready", then
//   ends by ENDING: "wait" (sleeps until it is killed, as ctest's time-out
//   kills), "abort" (a failed check that aborts), "terminate" (an exception
//   nobody catches), "exit" (std::exit, past the destructors of the
//   children's owners).
//   child_spawner --sleep: sleeps for good (a child).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/p_proc.h"
#include "tests/support/child_process.h"
#include "tests/support/test_process.h"

namespace {

[[noreturn]] void SleepForGood() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string SelfPath(const char* argv0) {
  const std::string name = argv0;
  return PLEXA2::JoinPath(PLEXA2::ExecutableDir(), name.substr(name.find_last_of("\\/") + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--sleep") == 0) SleepForGood();
  if (argc != 3) {
    std::fprintf(stderr, "usage: child_spawner CHILDREN wait|abort|terminate|exit\n");
    return 2;
  }
  const std::string dir = test_support::MakeTempDir("mproxy-spawner");
  std::printf("dir %s\n", dir.c_str());
  std::vector<std::unique_ptr<test_support::ChildProcess>> children;
  for (int i = 0; i < std::atoi(argv[1]); ++i) {
    children.push_back(std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{SelfPath(argv[0]), "--sleep"}, PLEXA2::JoinPath(dir, "child.out"),
        PLEXA2::JoinPath(dir, "child" + std::to_string(i) + ".err")));
    if (!children.back()->started()) return 3;
    std::printf("child %lld\n", static_cast<long long>(children.back()->pid()));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string ending = argv[2];
  if (ending == "abort") std::abort();
  if (ending == "terminate") throw std::runtime_error("nobody catches this");
  if (ending == "exit") std::exit(1);
  SleepForGood();
}
