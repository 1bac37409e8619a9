// The NATS tests' ways of asking hosts as the tool does: the target of a
// server in the test's own application, settings from a URL, and waiting
// until a host serves. Header-only and for gtest programs (nats_rig is
// shared with the benchmark, which has no gtest).
#ifndef MPROXY_TESTS_NATS_CLIENT_RIG_H_
#define MPROXY_TESTS_NATS_CLIENT_RIG_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "framework/reference/pack.h"
#include "nats/client.h"
#include "nats/connection.h"
#include "tests/nats/nats_rig.h"

namespace nats_rig {

// The proxy of |server| in the hosts a test starts (their application
// identity is the test program's own unless given).
inline plexa::nats::NatsTarget At(const std::string& server,
                                  const std::string& app = "app#" + std::to_string(getpid())) {
  return {app, server, "mproxy"};
}

// The settings of a tool for |urls| (a failure to parse them fails the test).
inline plexa::nats::NatsSettings Settings(const std::string& urls) {
  plexa::nats::NatsSettings s;
  std::string error;
  EXPECT_TRUE(plexa::nats::ParseNatsUrls(urls, &s, &error)) << error;
  return s;
}

// A status call that succeeds once the host serves; false when it never does.
inline bool WaitServing(plexa::nats::NatsClient& c, const plexa::nats::NatsTarget& target,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return WaitUntil([&] {
    plexa::reference::Table t;
    std::string error;
    return c.Call(target, "mproxy", 1, {}, 2000, &t, &error) == plexa::nats::NatsStatus::kOk && t.return_code == 0;
  }, limit);
}
inline bool WaitServing(plexa::nats::NatsClient& c, const std::string& server,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return WaitServing(c, At(server), limit);
}

}  // namespace nats_rig

#endif  // MPROXY_TESTS_NATS_CLIENT_RIG_H_
