// The manager facet's function table: dispatch by "function_id",
// registration, order, and construction when memory runs out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/reference/reference.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy.h"
#include "tests/mproxy_manage/manage_test_util.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/mocks.h"

namespace {

using manage_test::Call;
using manage_test::CallFunction;
using manage_test::ColumnNames;
using manage_test::ColumnValues;
using ::testing::StrictMock;

// The first column each built-in function declares tells which one ran.
struct DispatchCase {
  const char* function_id;  // as the request carries it; null: field absent
  int32_t result;
  const char* first_column;  // null: the answer has no column
};

// 100 and 101 change the process's standard handles; they are dispatched
// in the output-redirection tests, inside a child process.
const DispatchCase kDispatchCases[] = {
    {"0", 0, "function_id"},
    {"1", 0, "local_req_count"},
    {"2", 0, "ThreadNo"},
    {"3", -1, nullptr},
    {"99", -1, nullptr},
    {"102", -1, nullptr},
    {"-1", -1, nullptr},  // the bits of 4294967295
    // The reference reader gives 0 for an absent field: the function list.
    {nullptr, 0, "function_id"},
};

TEST(FunctionTable, DispatchesByFunctionNumber) {
  plexa::reference::PackService pack;
  CMProxy* proxy = manage_test::NewProxy();
  ASSERT_NE(proxy->manager_, nullptr);
  for (const DispatchCase& c : kDispatchCases) {
    SCOPED_TRACE(c.function_id != nullptr ? c.function_id : "(absent)");
    manage_test::Outcome out =
        c.function_id != nullptr
            ? Call(*proxy->manager_, pack, {{"plugin_id", "mproxy"}, {"function_id", c.function_id}})
            : Call(*proxy->manager_, pack, {{"plugin_id", "mproxy"}});
    ASSERT_TRUE(out.table.ok);
    EXPECT_EQ(c.result, out.result);
    if (c.first_column == nullptr) {
      EXPECT_TRUE(out.table.columns.empty());
      EXPECT_TRUE(out.table.rows.empty());
    } else {
      ASSERT_FALSE(out.table.columns.empty());
      EXPECT_EQ(c.first_column, out.table.columns[0].name);
    }
  }
}

TEST(FunctionTable, UnknownNumberLeavesTheAnswerUntouched) {
  CMProxy* proxy = manage_test::NewProxy();
  ASSERT_NE(proxy->manager_, nullptr);
  for (int32_t id : {3, 99, 102, -1}) {
    SCOPED_TRACE(id);
    StrictMock<mocks::MockUnPacker> request;
    StrictMock<mocks::MockPacker> answer;  // any call on it fails the test
    EXPECT_CALL(request, GetInt(::testing::StrEq("function_id"))).WillOnce(::testing::Return(id));
    EXPECT_EQ(-1, proxy->manager_->ProcessRequest(&request, &answer));
  }
  EXPECT_EQ(nullptr, proxy->manager_->FindFunc(4294967295u));
  EXPECT_EQ(nullptr, proxy->manager_->FindFunc(3));
  EXPECT_EQ(&GetFuncList, proxy->manager_->FindFunc(0));
  EXPECT_EQ(&mf_DisconnectPipe, proxy->manager_->FindFunc(101));
}

// What a registered handler was called with, and what it answers.
struct HandlerLog {
  CMProxyMng* manager = nullptr;
  IUnPacker* request = nullptr;
  IPacker* answer = nullptr;
  int calls = 0;
};
HandlerLog g_handler_log;

int32_t ReturnsSeven(CMProxyMng* manager, IUnPacker* request, IPacker* answer) {
  g_handler_log = {manager, request, answer, g_handler_log.calls + 1};
  return 7;
}
int32_t ReturnsMinusOne(CMProxyMng*, IUnPacker*, IPacker*) { return -1; }

TEST(FunctionTable, HandlerGetsTheFacetAndItsResultIsReturnedUnchanged) {
  CMProxy* proxy = manage_test::NewProxy();
  CMProxyMng& mng = *proxy->manager_;
  EXPECT_EQ(0, mng.RegisterFunc(40, &ReturnsSeven, "seven"));
  EXPECT_EQ(0, mng.RegisterFunc(41, &ReturnsMinusOne, "minus_one"));
  StrictMock<mocks::MockUnPacker> request;
  StrictMock<mocks::MockPacker> answer;
  EXPECT_CALL(request, GetInt(::testing::StrEq("function_id")))
      .WillOnce(::testing::Return(40))
      .WillOnce(::testing::Return(41));
  g_handler_log = HandlerLog();
  EXPECT_EQ(7, mng.ProcessRequest(&request, &answer));
  EXPECT_EQ(1, g_handler_log.calls);
  EXPECT_EQ(&mng, g_handler_log.manager);
  EXPECT_EQ(&request, g_handler_log.request);
  EXPECT_EQ(&answer, g_handler_log.answer);
  EXPECT_EQ(-1, mng.ProcessRequest(&request, &answer));
}

TEST(FunctionTable, ListsFiveBuiltInFunctionsInOrder) {
  plexa::reference::PackService pack;
  CMProxy* proxy = manage_test::NewProxy();
  manage_test::Outcome out = CallFunction(*proxy->manager_, pack, 0);
  ASSERT_TRUE(out.table.ok);
  EXPECT_EQ(0, out.result);
  EXPECT_EQ((std::vector<std::string>{"function_id", "function_name"}), ColumnNames(out.table));
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "100", "101"}),
            ColumnValues(out.table, "function_id"));
  EXPECT_EQ((std::vector<std::string>{"GetFuncList", "mf_GetStatus", "mf_GetThreadStaus",
                                      "mf_ConnectPipe", "mf_DisconnectPipe"}),
            ColumnValues(out.table, "function_name"));
}

TEST(FunctionTable, SecondRegistrationReplacesTheFirst) {
  plexa::reference::PackService pack;
  CMProxy* proxy = manage_test::NewProxy();
  CMProxyMng& mng = *proxy->manager_;
  EXPECT_EQ(0, mng.RegisterFunc(1, &ReturnsSeven, "first"));
  EXPECT_EQ(0, mng.RegisterFunc(1, &ReturnsMinusOne, "later"));
  EXPECT_EQ(&ReturnsMinusOne, mng.FindFunc(1));
  manage_test::Outcome out = CallFunction(mng, pack, 0);
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "100", "101"}),
            ColumnValues(out.table, "function_id"));
  EXPECT_EQ((std::vector<std::string>{"GetFuncList", "later", "mf_GetThreadStaus",
                                      "mf_ConnectPipe", "mf_DisconnectPipe"}),
            ColumnValues(out.table, "function_name"));
  EXPECT_EQ(-1, CallFunction(mng, pack, 1).result);
}

TEST(FunctionTable, ListIsAscendingWhateverTheRegistrationOrder) {
  plexa::reference::PackService pack;
  CMProxy* proxy = manage_test::NewProxy();
  CMProxyMng& mng = *proxy->manager_;
  // Above, between and below the built-in numbers, the largest number last
  // in value but first in time.
  for (uint32_t number : {4294967295u, 50u, 3u, 200u, 4u}) {
    EXPECT_EQ(0, mng.RegisterFunc(number, &ReturnsSeven, "extra"));
  }
  manage_test::Outcome out = CallFunction(mng, pack, 0);
  // The number is added with AddInt: 4294967295 reads back as its bits.
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3", "4", "50", "100", "101", "200", "-1"}),
            ColumnValues(out.table, "function_id"));
}

// The facets are never destroyed; those made here stay reachable so that a
// leak checker does not count them.
std::vector<CMProxyMng*>& KeptFacets() {
  static auto* kept = new std::vector<CMProxyMng*>;
  return *kept;
}

TEST(FunctionTable, NoMemoryForAnEntryLeavesThatFunctionOut) {
  plexa::reference::PackService pack;
  CMProxy* owner = manage_test::NewProxy();
  KeptFacets().reserve(64);
  const uint32_t kBuiltIn[] = {0, 1, 2, 100, 101};
  std::vector<uint32_t> ever_missing;
  for (size_t n = 1;; ++n) {
    ASSERT_LT(n, 64u) << "construction never stopped allocating";
    void* storage = ::operator new(sizeof(CMProxyMng));
    CMProxyMng* mng = nullptr;
    bool failed = false;
    {
      alloc_fail::Scope fail_nth(n);
      // No exception may leave the constructor: it runs inside the
      // exported GetMProxyInstance.
      EXPECT_NO_THROW(mng = new (storage) CMProxyMng(owner));
      failed = alloc_fail::Failed();
    }
    KeptFacets().push_back(mng);
    if (!failed) {
      // Past the last allocation: the whole table.
      EXPECT_EQ(5u, mng->Table().size());
      break;
    }
    SCOPED_TRACE("failed allocation " + std::to_string(n));
    std::vector<uint32_t> missing;
    for (uint32_t number : kBuiltIn) {
      if (mng->FindFunc(number) == nullptr) missing.push_back(number);
    }
    ASSERT_EQ(1u, missing.size()) << "one failed allocation leaves out exactly one function";
    EXPECT_EQ(4u, mng->Table().size());
    ever_missing.push_back(missing[0]);
    if (missing[0] != 0) {
      // The rest still works; the function list shows what is there.
      manage_test::Outcome list = CallFunction(*mng, pack, 0);
      EXPECT_EQ(0, list.result);
      EXPECT_EQ(4u, list.table.rows.size());
      for (const std::string& id : ColumnValues(list.table, "function_id")) {
        EXPECT_NE(std::to_string(missing[0]), id);
      }
    }
    if (missing[0] != 100 && missing[0] != 101) {
      // A request for the left-out function finds nothing.
      manage_test::Outcome out = CallFunction(*mng, pack, static_cast<int32_t>(missing[0]));
      EXPECT_EQ(-1, out.result);
      EXPECT_TRUE(out.table.columns.empty());
    }
  }
  // Every function's entry was at some point the one that got no memory.
  for (uint32_t number : kBuiltIn) {
    EXPECT_NE(std::find(ever_missing.begin(), ever_missing.end(), number), ever_missing.end())
        << number;
  }
}

TEST(FunctionTable, NoMemoryAtAllGivesAnEmptyTable) {
  plexa::reference::PackService pack;
  CMProxy* owner = manage_test::NewProxy();
  void* storage = ::operator new(sizeof(CMProxyMng));
  CMProxyMng* mng = nullptr;
  {
    alloc_fail::Scope fail_all(1, /*sticky=*/true);
    EXPECT_NO_THROW(mng = new (storage) CMProxyMng(owner));
  }
  KeptFacets().push_back(mng);
  EXPECT_TRUE(mng->Table().empty());
  for (int32_t id : {0, 1, 2}) {
    manage_test::Outcome out = CallFunction(*mng, pack, id);
    EXPECT_EQ(-1, out.result) << id;
    EXPECT_TRUE(out.table.columns.empty()) << id;
  }
}

}  // namespace
