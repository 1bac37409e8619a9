// The serving side's Read on a kept connection allocates nothing per
// message: its poll set and each connection's buffer are kept between
// messages (the pipe thread reads one request after another).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/p_os.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/os_test_platform.h"
#include "tests/support/platform_constants.h"

namespace {

// Counts this thread's allocations without failing any.
constexpr size_t kNeverFail = static_cast<size_t>(-1);

TEST(PipeReadAllocations, KeptConnectionsReadWithoutAllocating) {
  if (!test_platform::kPipesAreSocketFiles) GTEST_SKIP() << "the allocation bound is the POSIX pipe layer's";
  os_test::EnsurePipeTestDir();
  const std::string name = os_test::PipeName("alloc");
  PLEXA2::CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  PLEXA2::CNamedPipe a(name.c_str()), b(name.c_str());
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  // Sizes from one byte to the pipe thread's whole 10240-byte buffer.
  const std::vector<std::string> messages = {std::string(1, 'x'), std::string(300, 'y'),
                                             std::string(10240, 'z')};
  std::vector<char> buffer(10240);
  uint32_t count = 0;
  // The first messages take each connection in and size its buffer.
  for (PLEXA2::CNamedPipe* client : {&a, &b}) {
    for (const std::string& m : messages) {
      ASSERT_TRUE(client->Write(m.data(), static_cast<uint32_t>(m.size())));
      ASSERT_TRUE(server.Read(buffer.data(), 10240, count, os_test::kEndsWithinMs));
    }
  }

  for (int round = 0; round < 20; ++round) {
    for (PLEXA2::CNamedPipe* client : {&a, &b}) {
      for (const std::string& m : messages) {
        ASSERT_TRUE(client->Write(m.data(), static_cast<uint32_t>(m.size())));
        alloc_fail::FailNth(kNeverFail);
        const bool read = server.Read(buffer.data(), 10240, count, os_test::kEndsWithinMs);
        const size_t allocations = alloc_fail::Count();
        alloc_fail::Disarm();
        ASSERT_TRUE(read);
        ASSERT_EQ(std::string(buffer.data(), count), m);
        EXPECT_EQ(allocations, 0u) << "round " << round << ", " << m.size() << " bytes";
      }
    }
  }
}

}  // namespace
