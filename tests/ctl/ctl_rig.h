// The rig of mproxyctl's program tests: real plexa-host processes with the
// proxy loaded, under identities of their own and (Linux) in a private pipe
// directory, and mproxyctl run against them as an operator runs it.
//
// The programs are found next to this test's build directory:
// <build>/tools/plexa-host[.exe], <build>/tools/mproxyctl[.exe] and
// <build>/mproxy/<module>.
#ifndef TESTS_CTL_CTL_RIG_H_
#define TESTS_CTL_CTL_RIG_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace ctl_test {

using Json = nlohmann::json;
using test_support::ChildProcess;

constexpr auto kDeadline = std::chrono::seconds(60);  // generous: Wine starts slowly

std::string CtlPath();
std::string HostPath();
std::string ModulePath();

struct Result {
  int code = -1;
  std::string out, err;
  // Standard output as one JSON document (null when it is not one).
  Json json() const;
};

struct Host {
  std::string app, server, out_path;
  std::unique_ptr<ChildProcess> process;
};

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a host with the identities "<tag>#<pid>" / "t<n>#1" (or those
  // given) and waits until it serves. |feed|: remote requests a second.
  // |extra|: further arguments of the host (e.g. --nats URL).
  Host& StartHost(const std::string& tag, int feed = 0, const std::string& app = "",
                  const std::string& server = "", const std::vector<std::string>& extra = {});
  // A nats-server of this test on a free loopback port; its URL, or "" when
  // the platform has none (Windows) or it did not come up.
  std::string StartBroker();
  // Stops |host| the way an operator does; its exit code.
  int StopHost(Host& host);
  // mproxyctl |args|, to its end.
  Result Ctl(const std::vector<std::string>& args);
  // mproxyctl --app/--server of |host| and |args|.
  Result CtlOn(const Host& host, std::vector<std::string> args);
  // |argv| (argv[0] the program), to its end.
  Result Run(const std::vector<std::string>& argv);
  // mproxyctl |args| left running, its standard output into a pipe that
  // the test reads, its standard error into |*err_path|.
  std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& args, std::string* err_path);
  static std::string ReadFile(const std::string& path);

  std::string dir_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::unique_ptr<ChildProcess> broker_;  // stopped after the hosts
  int runs_ = 0;
};

}  // namespace ctl_test

#endif  // TESTS_CTL_CTL_RIG_H_
