// Names from outside (identities from the configuration, client numbers
// from tools) never lead a pipe out of the runtime directory (Linux) or the
// pipe namespace (Windows), and no file appears outside it.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "tests/mproxy_reliability/rel_rig.h"

#ifndef _WIN32
#include <dirent.h>
#endif

namespace rel {
namespace {

std::string PathPrefix() {
#ifdef _WIN32
  return "\\\\.\\pipe\\";
#else
  return PipeDir() + "/";
#endif
}

const char* Separators() {
#ifdef _WIN32
  return "\\/";
#else
  return "/";
#endif
}

// "" or a path right inside the runtime directory / pipe namespace.
void ExpectInside(const std::string& name) {
  const std::string path = PLEXA2::PipePath(name.c_str());
  if (path.empty()) return;  // refused outright
  const std::string prefix = PathPrefix();
  ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
  const std::string rest = path.substr(prefix.size());
  EXPECT_EQ(rest.find_first_of(Separators()), std::string::npos) << path;
  EXPECT_NE(rest, "..");
  EXPECT_NE(rest, ".");
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
#ifndef _WIN32
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
#endif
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
