// The host's plug-in "host": which plug-ins the host carries and their
// functions, through the core as a tool's request reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/reference/reference.h"
#include "tools/plexa-host/host_plugin.h"
#include "tools/plexa-host/sample_plugins.h"

namespace {

using plexa::reference::Table;
using plexa_host::HostPlugin;

// A plug-in that answers its own list at function 0, or fails it.
class SelfDescribing final : public plexa::reference::ManagerBase {
 public:
  explicit SelfDescribing(bool answers) : answers_(answers) {}
  // Only function 0 is served. Any other number returns -1 with no columns at all, while a refused
  // list returns -1 with its reason in error_info, the text the host is expected to quote.
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override {
    if (request->GetInt("function_id") != 0) return -1;
    if (!answers_) {
      answer->AddField("error_info", 'S', 255, 4);
      answer->AddStr("not now");
      return -1;
    }
    // Both columns are declared before the first value, then the values fill them row by row.
    // Number 7 goes in ahead of 3 so that a test expecting 3, 7 proves the host sorts the list.
    answer->AddField("function_id", 'S', 255, 4);
    answer->AddField("function_name", 'S', 255, 4);
    answer->AddInt(7);
    answer->AddStr("Seventh");
    answer->AddInt(3);
    answer->AddStr("Third");
    return 0;
  }

 private:
  const bool answers_;
};

class HostPluginTest : public ::testing::Test {
 protected:
  // Every member is constructed before this body runs, so &listed_ already points to a finished
  // object although it is declared last.
  HostPluginTest() : host_(core_, pack_) {
    EXPECT_EQ(plexa_host::CarrySamplePlugins(host_, std::chrono::steady_clock::now()), 0);
    EXPECT_EQ(host_.CarrySelfDescribing("listed", &listed_, "answers its list"), 0);
  }

  // Runs |function| of |plugin| through the core, as the proxy does.
  Table Ask(const char* plugin, const std::string& function, const std::string& only = "") {
    // An empty |only| sends a request without the plugin field, not one with an empty field, which
    // is how all plug-ins are asked for.
    std::string bytes = only.empty()
                            ? plexa::reference::BuildRequest(pack_, 2, {{"function_id", function}})
                            : plexa::reference::BuildRequest(pack_, 2, {{"function_id", function}, {"plugin", only}});
    // |bytes| is a named local so that the buffer given to the unpacker lives until after
    // request->Release().
    IUnPacker* request = pack_.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
    IPacker* answer = pack_.GetPacker(2);
    const int32_t result = core_.CallManager(plugin, request, answer);
    // Any failure becomes -1. The code is set before EndPack so that it is part of the packed
    // answer that ReadTable decodes.
    answer->SetReturnCode(result == 0 ? 0 : -1);
    answer->EndPack();
    void* buffer = answer->GetPackBuf();
    // The table is read while the packed buffer still exists; FreeMem and then Release must come
    // after it.
    Table t = plexa::reference::ReadTable(pack_, buffer, answer->GetPackLen());
    answer->FreeMem(buffer);
    answer->Release();
    request->Release();
    return t;
  }

  // A row too short for column |c| yields "?", so a malformed answer fails the comparison instead
  // of reading past the row.
  static std::vector<std::string> Column(const Table& t, size_t c) {
    std::vector<std::string> out;
    for (const auto& row : t.rows) out.push_back(c < row.size() ? row[c] : "?");
    return out;
  }

  // The order matters: host_ is built from core_ and pack_, and members are constructed in the
  // order they are declared.
  plexa::reference::PackService pack_;
  plexa::reference::Core core_;
  HostPlugin host_;
  SelfDescribing listed_{true};
};

TEST_F(HostPluginTest, ListsEveryCarriedPluginByIdWithItsNumberOfFunctions) {
  Table t = Ask("host", "1");
  ASSERT_EQ(t.return_code, 0);
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0].name, "plugin_id");
  EXPECT_EQ(t.columns[1].name, "functions");
  EXPECT_EQ(t.columns[2].name, "description");
  // The order is by id, not by carrying: "listed" was carried last and still comes before "work".
  // The host counts itself too, with its functions 0, 1 and 2.
  EXPECT_EQ(Column(t, 0), (std::vector<std::string>{"clock", "echo", "host", "listed", "work"}));
  EXPECT_EQ(Column(t, 1), (std::vector<std::string>{"1", "1", "3", "2", "1"}));
  EXPECT_EQ(t.rows[3][2], "answers its list");
}

TEST_F(HostPluginTest, ListsFunctionsOfAllOrOnePluginTheSelfDescribingAskedThemselves) {
  Table all = Ask("host", "2");
  ASSERT_EQ(all.return_code, 0);
  ASSERT_EQ(all.columns.size(), 4u);
  EXPECT_EQ(all.columns[2].name, "function_name");
  // One row per function: clock 1, echo 1, host 3, listed 2 and work 1 make 8.
  EXPECT_EQ(all.rows.size(), 1u + 1u + 3u + 2u + 1u);

  struct Case {
    const char* plugin;
    std::vector<std::string> numbers, names;
  } cases[] = {
      {"listed", {"3", "7"}, {"Third", "Seventh"}},  // its own list, in order of number
      {"host", {"0", "1", "2"}, {"GetFuncList", "ListPlugins", "ListFunctions"}},
      {"work", {"0"}, {"Work"}},
  };
  for (const Case& c : cases) {
    Table t = Ask("host", "2", c.plugin);
    ASSERT_EQ(t.return_code, 0) << c.plugin;
    EXPECT_EQ(Column(t, 0), std::vector<std::string>(c.numbers.size(), c.plugin));
    EXPECT_EQ(Column(t, 1), c.numbers) << c.plugin;
    EXPECT_EQ(Column(t, 2), c.names) << c.plugin;
  }
}

TEST_F(HostPluginTest, FailuresAnswerErrorInfo) {
  SelfDescribing silent(false);
  // Carrying succeeds although function 0 will fail, so the failure has to surface later, when the
  // functions are asked for.
  ASSERT_EQ(host_.CarrySelfDescribing("silent", &silent, "fails its list"), 0);
  struct Case {
    const char* function;
    const char* only;
    const char* text;
  } cases[] = {
      {"2", "nope", "the host carries no plug-in nope (it carries clock, echo, host, listed, silent, work)"},
      {"2", "silent", "silent: its function 0 gave no function list: not now"},
      {"3", "", "host has no function 3 (it offers functions 0, 1 and 2)"},
  };
  for (const Case& c : cases) {
    Table t = Ask("host", c.function, c.only);
    EXPECT_EQ(t.return_code, -1) << c.only;
    const std::string* info = t.Find("error_info");
    ASSERT_NE(info, nullptr) << c.only;
    EXPECT_EQ(*info, c.text);
  }
  // The list of plug-ins says why one has no functions; the list of all
  // functions leaves it out.
  Table plugins = Ask("host", "1");
  // The five plug-ins of the fixture and "silent", which sorts between "listed" and "work" and so
  // is row 4. Its count is -1, which keeps a failed list apart from an empty one.
  ASSERT_EQ(plugins.rows.size(), 6u);
  EXPECT_EQ(plugins.rows[4][0], "silent");
  EXPECT_EQ(plugins.rows[4][1], "-1");
  EXPECT_EQ(plugins.rows[4][2], "fails its list (its function 0 gave no function list: not now)");
  for (const auto& row : Ask("host", "2").rows) EXPECT_NE(row[0], "silent");
}

TEST_F(HostPluginTest, AnIdTakenAlreadyIsRefused) {
  SelfDescribing other(true);
  // Both ways of carrying are tried against ids that the sample plug-ins hold, and the count below
  // shows that neither attempt added or removed an entry.
  EXPECT_EQ(host_.Carry("echo", &other, "a second echo", {}), -1);
  EXPECT_EQ(host_.CarrySelfDescribing("work", &other, "a second work"), -1);
  EXPECT_EQ(Ask("host", "1").rows.size(), 5u);
}

}  // namespace
