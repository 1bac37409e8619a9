// Windows-only: the pipe a running proxy serves carries the OS layer's
// protection (a DACL of the current user and SYSTEM only, message mode).
// The layer's own tests (tests/os/win_only_test.cc) check how each flag is
// set on a bare pipe; this checks the proxy's pipe as a tool finds it.
// Wine shows what was set but does not enforce it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mproxy_reliability/rel_rig.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace rel {
namespace {

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string s = text;
  LocalFree(text);
  return s;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  std::string sid;
  if (GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
    sid = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
  CloseHandle(token);
  return sid;
}

TEST(WindowsOnly, ProxyPipeAdmitsOnlyTheUserAndSystemInMessageMode) {
  System* s = System::Running(1);
  const std::string path = "\\\\.\\pipe\\" + s->ServerPipeName();
  HANDLE client = CreateFileA(path.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
    sids.push_back(SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  LocalFree(sd);
  DWORD flags = 0;
  EXPECT_TRUE(GetNamedPipeInfo(client, &flags, nullptr, nullptr, nullptr));
  EXPECT_TRUE(flags & PIPE_TYPE_MESSAGE);
  CloseHandle(client);
  EXPECT_EQ(sids, (std::vector<std::string>{CurrentUserSid(), "S-1-5-18"}));
  EXPECT_TRUE(s->StopAndWait());
}

}  // namespace
}  // namespace rel

