// The reference framework's core, configuration nodes and log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "framework/reference/reference.h"
#include "tests/support/alloc_fail.h"

namespace plexa {
namespace reference {
namespace {

// A manager that answers function 1 with one column and fails every other.
class FakeManager final : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override {
    // The check comes before any field is added, so a refused function leaves the answer without
    // columns.
    if (request->GetInt("function_id") != 1) return -1;
    answer->AddField("echo", 'S', 255, 4);
    answer->AddStr(request->GetStr("plugin_id"));
    return 0;
  }
};

class CoreTest : public ::testing::Test {
 protected:
  // Calls the core the way the proxy does; returns its result and the answer.
  int32_t Call(const char* plugin, int32_t function, Table* answer) {
    // A std::string can't be built from a null pointer, so a null plugin goes into the request as
    // an empty id. The core still gets the null itself, as CallManager's first argument.
    const std::string req = BuildRequest(
        packs_, 2, {{"function_id", std::to_string(function)}, {"plugin_id", plugin ? plugin : ""}});
    IUnPacker* u = packs_.GetUnPacker(req.data(), static_cast<int32_t>(req.size()));
    // The answer is packed in the version the request was read with, so the two always match.
    IPacker* p = packs_.GetPacker(u->GetVersion());
    p->BeginPack();
    const int32_t rc = core_.CallManager(plugin, u, p);
    // The packet carries only 0 or -1, while the tests get the core's own result through rc.
    p->SetReturnCode(rc == 0 ? 0 : -1);
    p->EndPack();
    // The buffer is obtained from the packer and goes back through its FreeMem. The table has to
    // be read before that, and the packer released only afterwards.
    void* buf = p->GetPackBuf();
    *answer = ReadTable(packs_, buf, p->GetPackLen());
    p->FreeMem(buf);
    p->Release();
    u->Release();
    return rc;
  }
  PackService packs_;
  // gtest builds a new fixture for each test, so registrations and call counters start afresh.
  Core core_;
  FakeManager manager_;
};

TEST_F(CoreTest, RunsTheRegisteredManager) {
  ASSERT_EQ(core_.Register("demo", &manager_), 0);
  // An id that is taken is refused even when the manager is the same one.
  EXPECT_EQ(core_.Register("demo", &manager_), -1);
  EXPECT_EQ(core_.Register(nullptr, &manager_), -1);
  EXPECT_EQ(core_.Register("x", nullptr), -1);
  Table answer;
  EXPECT_EQ(Call("demo", 1, &answer), 0);
  ASSERT_EQ(answer.columns.size(), 1u);
  EXPECT_EQ(*answer.Find("echo"), "demo");
  EXPECT_NE(Call("demo", 2, &answer), 0);
  // Function 2 reached the manager and failed there, so it counts as a call and as a failure: 2
  // calls, 1 failed. The refused registrations count as neither.
  EXPECT_EQ(core_.Calls(), 2);
  EXPECT_EQ(core_.FailedCalls(), 1);
}

TEST_F(CoreTest, UnknownPluginAndNullIdFailWithoutTouchingTheAnswer) {
  ASSERT_EQ(core_.Register("demo", &manager_), 0);
  Table answer;
  EXPECT_EQ(Call("nobody", 1, &answer), -1);
  // Call packs and reads an answer even after a failure, so this table comes from a real packet
  // that has no columns.
  EXPECT_TRUE(answer.columns.empty());
  EXPECT_EQ(Call(nullptr, 1, &answer), -1);
  EXPECT_TRUE(answer.columns.empty());
  EXPECT_EQ(core_.UnknownCalls(), 2);
}

// Four threads make 200 calls each, 800 in total, while this thread adds 50 ids to the same core.
// The packers are separate per call; the pack service, core and manager are shared.
TEST_F(CoreTest, CallsFromManyThreadsWhileRegistering) {
  ASSERT_EQ(core_.Register("demo", &manager_), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Table answer;
        EXPECT_EQ(Call("demo", 1, &answer), 0);
      }
    });
  }
  // The id's text lives only until the end of this statement, so the core must keep its own copy
  // for the later Find to work.
  for (int i = 0; i < 50; ++i) core_.Register(("p" + std::to_string(i)).c_str(), &manager_);
  for (auto& t : threads) t.join();
  EXPECT_EQ(core_.Calls(), 800);
  EXPECT_NE(core_.Find("p49"), nullptr);
}

TEST(CoreIdentityTest, QueryInterface) {
  Core core;
  IKnown* k = nullptr;
  EXPECT_EQ(core.QueryInterface(plexa_id::kCore, &k), 1);
  EXPECT_EQ(k, static_cast<IKnown*>(&core));
  // k still holds the pointer from the successful query, so the next check proves that a miss
  // clears it.
  EXPECT_EQ(core.QueryInterface("com.korvane.plexa.p2cor", &k), 0);
  EXPECT_EQ(k, nullptr);
}

TEST(ConfigNodeTest, ChildrenAttributesAndCounts) {
  ConfigNode root("plugin");
  root.AddChild("args").SetAttribute("thread_num", "3").SetAttribute("x", "1");
  // Child reaches the node added above, and setting x again replaces "1" with "2".
  root.Child("args").SetAttribute("x", "2");
  IConfigNode* args = root.GetChild("args");
  ASSERT_NE(args, nullptr);
  EXPECT_STREQ(args->GetAttribute("thread_num"), "3");
  EXPECT_STREQ(args->GetAttribute("x"), "2");
  EXPECT_EQ(args->GetAttribute("y"), nullptr);
  EXPECT_EQ(args->GetAttribute(nullptr), nullptr);
  EXPECT_EQ(root.GetChild("none"), nullptr);
  EXPECT_EQ(root.GetChild(nullptr), nullptr);
  // The count starts at 0 and AddRef returns the new value. The node is on the stack, and the test
  // stops at 1 instead of releasing the last reference.
  EXPECT_EQ(root.AddRef(), 1);
  EXPECT_EQ(root.AddRef(), 2);
  EXPECT_EQ(root.Release(), 1);
  EXPECT_EQ(root.RefCount(), 1);
}

TEST(ConfigNodeTest, ParsesTheTextFormat) {
  ConfigNode root;
  std::string error;
  ASSERT_TRUE(ParseConfigText("# comment\n"
                              "top = level\n"
                              "[plugin/args]\n"
                              "thread_num = 4\n"
                              "\n"
                              "[pub/AppInfo]\r\n"
                              "  AppName = ord \r\n"
                              "AppID=1\n"
                              "expr = a=b\n"
                              "empty =\n"
                              "; other comment\n"
                              "[plugin]\n"
                              "name = mproxy\n",
                              root, &error))
      << error;
  // A key ahead of the first section belongs to the root.
  EXPECT_STREQ(root.GetAttribute("top"), "level");
  IConfigNode* plugin = root.GetChild("plugin");
  ASSERT_NE(plugin, nullptr);
  // [plugin] comes after [plugin/args] in the text, so its name must land on the node that the
  // longer path already made, beside the args child.
  EXPECT_STREQ(plugin->GetAttribute("name"), "mproxy");
  EXPECT_STREQ(plugin->GetChild("args")->GetAttribute("thread_num"), "4");
  IConfigNode* app = root.GetChild("pub")->GetChild("AppInfo");
  ASSERT_NE(app, nullptr);
  // The blanks around key and value and the carriage return are stripped.
  EXPECT_STREQ(app->GetAttribute("AppName"), "ord");
  EXPECT_STREQ(app->GetAttribute("AppID"), "1");
  // Only the first equals sign splits the line.
  EXPECT_STREQ(app->GetAttribute("expr"), "a=b");
  // A key with nothing after the sign is present with an empty value, unlike a missing key, which
  // gives null.
  EXPECT_STREQ(app->GetAttribute("empty"), "");
}

TEST(ConfigNodeTest, RefusesMalformedLines) {
  for (const char* text : {"just words\n", "[open\n", "[a//b]\n", "= value\n", "[a/]\n"}) {
    ConfigNode root;
    std::string error;
    EXPECT_FALSE(ParseConfigText(text, root, &error)) << text;
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  }
  ConfigNode root;
  std::string error;
  EXPECT_FALSE(LoadConfigFile("/nonexistent/dir/plexa.conf", root, &error));
}

TEST(LogTest, KeepsEntriesFromManyThreads) {
  Log log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; it serves as the
    // entry's code, 0 to 3.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) log.AddLog("src", t, "text");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.Count(), 400u);
  log.AddLog(nullptr, 28000, nullptr);
  std::vector<Log::Entry> entries = log.Entries();
  EXPECT_EQ(entries.back().source, "");
  EXPECT_EQ(entries.back().code, 28000);
  EXPECT_TRUE(log.Contains(3, "tex"));
  // Code and text must match in the same entry: "text" was logged, but not under code 9.
  EXPECT_FALSE(log.Contains(9, "text"));
  IKnown* k = nullptr;
  EXPECT_EQ(log.QueryInterface(plexa_id::kLog, &k), 1);
  log.Clear();
  EXPECT_EQ(log.Count(), 0u);
}

TEST(LogTest, KeepsTheNewestTenThousandEntriesInMemory) {
  Log log;
  for (int i = 0; i < 25000; ++i) log.AddLog("src", i, "text");
  EXPECT_EQ(log.Count(), 10000u);
  std::vector<Log::Entry> entries = log.Entries();
  ASSERT_EQ(entries.size(), 10000u);
  // Codes run from 0 to 24999, so the last 10000 begin at 25000 - 10000 = 15000, and 14999 is the
  // newest one dropped.
  EXPECT_EQ(entries.front().code, 15000);
  EXPECT_EQ(entries.back().code, 24999);
  EXPECT_FALSE(log.Contains(14999, "text"));
}

TEST(LogTest, WritesLinesToAFile) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) GTEST_SKIP() << "no temporary file here";
  {
    // The log ends with this block, before the file is read back. The file stays the test's: it
    // must still be open afterwards and is closed below.
    Log log(f);
    log.AddLog("CLocalThread::_HandleReq", 28000, "boom");
  }
  std::rewind(f);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "CLocalThread::_HandleReq 28000 boom\n");
  std::fclose(f);
}

}  // namespace
}  // namespace reference
}  // namespace plexa

namespace plexa {
namespace reference {
namespace {

// Out of memory, the host's entry points report failure (null or -1) as the
// interfaces say, instead of throwing into the plug-in.
TEST(OutOfMemoryTest, EntryPointsFailInsteadOfThrowing) {
  MessageFactory factory;
  PackService packs;
  Core core;
  Log log;
  FakeManager manager;
  // The message and the long string are made before allocations start to fail, since the block
  // below needs them intact.
  Message* m = factory.NewMessage();
  const std::string hundred(100, 'x');
  {
    // Failing from the first allocation on, and staying that way, lets one scope cover the whole
    // series of calls.
    alloc_fail::Scope fail(1, /*sticky=*/true);
    EXPECT_EQ(factory.CreateQueue(), nullptr);
    EXPECT_EQ(factory.CreateMessage(), nullptr);
    EXPECT_EQ(factory.ParseMessage("1=1\0", 4), nullptr);
    EXPECT_EQ(m->GetItem(1)->SetString("a text longer than any inline string buffer", 0), -1);
    EXPECT_EQ(m->GetItem(2)->SetInt(5, 0), 0);  // short texts need no memory
    EXPECT_EQ(m->GetItem(8)->SetRawData(hundred.data(), 100), -1);
    EXPECT_EQ(packs.GetPacker(2), nullptr);
    EXPECT_EQ(packs.GetUnPacker("PXPK", 4), nullptr);
    EXPECT_EQ(core.Register("a-plug-in-with-a-long-identifier", &manager), -1);
    EXPECT_EQ(log.AddLog("source", 1, "text"), -1);
    // Shows that an allocation really was refused, so the failures above aren't due to the
    // arguments alone.
    EXPECT_TRUE(alloc_fail::Failed());
  }
  // The message survives the failed setters on its other items and keeps the value set in between.
  EXPECT_EQ(m->IntAt(2), 5);
  m->Release();
}

}  // namespace
}  // namespace reference
}  // namespace plexa
