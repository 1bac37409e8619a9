// Names from outside (identities from the configuration, client numbers
// from tools) never lead a pipe out of the runtime directory (Linux) or the
// pipe namespace (Windows), and no file appears outside it.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "tests/mproxy_reliability/rel_rig.h"
#include "tests/support/platform_constants.h"

namespace rel {
namespace {

using test_platform::kPathSeparators;

std::string PathPrefix() {
  return test_platform::kPipesAreSocketFiles ? PipeDir() + "/" : test_platform::kWindowsPipeNamespace;
}

// "" or a path right inside the runtime directory / pipe namespace.
void ExpectInside(const std::string& name) {
  const std::string path = PLEXA2::PipePath(name.c_str());
  if (path.empty()) return;  // refused outright
  const std::string prefix = PathPrefix();
  ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
  const std::string rest = path.substr(prefix.size());
  EXPECT_EQ(rest.find_first_of(kPathSeparators), std::string::npos) << path;
  EXPECT_NE(rest, "..");
  EXPECT_NE(rest, ".");
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  if (!test_platform::kPipesAreSocketFiles) return names;  // no runtime directory
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(Names, IdentitiesFromTheConfigurationStayInsideTheRuntimeDirectory) {
  struct Case {
    const char* app_name;
    const char* app_id;
    const char* svr_name;
    const char* svr_id;
  };
  const Case cases[] = {
      {"..", "..", "..", ".."},
      {"../../etc", "x", "a/b", "c"},
      {"%2e%2e", "%2F", "%", "%%"},
      {".hidden", "1", "s", "2.lock"},
      {"a\\b", "1", "c:", "\\\\host"},
      {"/", "/", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app_name) + "#" + c.app_id + "#" + c.svr_name + "#" + c.svr_id);
    // A unique tail keeps pipe names apart between cases and runs.
    System* s = System::MakeNamed(1, c.app_name, c.app_id, c.svr_name,
                                  std::string(c.svr_id) + UniqueName("_"));
    ASSERT_TRUE(s->Build());
    ASSERT_TRUE(s->Attach());
    ExpectInside(s->ServerPipeName());
    ASSERT_EQ(s->Start(), 0);
    if (!PLEXA2::PipePath(s->ServerPipeName().c_str()).empty()) {
      // The pipe is served under its escaped name and answers.
      ASSERT_TRUE(WaitUntil([&] {
        return s->proxy->readTimes.load() >= 1 || !s->proxy->pipe_thread_->IsRunning();
      }));
      if (s->proxy->readTimes.load() >= 1) {
        Tool tool(s, UniqueClientNo());
        ASSERT_TRUE(tool.Open());
        const std::string id = tool.Send();
        EXPECT_TRUE(tool.WaitAnswers(1));
        EXPECT_EQ(tool.CountFor(id), 1);
      }
    }
    EXPECT_TRUE(s->StopAndWait());
  }
  // Nothing beside the runtime directory.
  if (!PipeDirParent().empty()) {
    EXPECT_EQ(Entries(PipeDirParent()), std::vector<std::string>{"rt"});
  }
}

TEST(Names, EveryClientNumberNamesAPipeInsideTheRuntimeDirectory) {
  for (int32_t n : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
    char name[mproxy::kAnswerPipeNameSize];
    FormatAnswerPipeName(name, n);
    SCOPED_TRACE(name);
    EXPECT_FALSE(PLEXA2::PipePath(name).empty());
    ExpectInside(name);
  }
}

}  // namespace
}  // namespace rel
