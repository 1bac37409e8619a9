// The owner-only protection of the layer's named objects; see
// security_win.h.
#include "os/win/security_win.h"

#include "os/win/win_util.h"
// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace PLEXA2 {
namespace win {

namespace {

// The TOKEN_USER of |token| in |buffer|; false on failure.
bool ReadTokenUser(HANDLE token, std::vector<unsigned char>* buffer) {
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  if (needed == 0) return false;
  buffer->resize(needed);
  return GetTokenInformation(token, TokenUser, buffer->data(), needed, &needed) != 0;
}

}  // namespace

bool ProcessUser(HANDLE process, std::vector<unsigned char>* buffer) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  ScopedHandle token(raw);
  return ReadTokenUser(token.Get(), buffer);
}

PSID SidOf(std::vector<unsigned char>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

bool OwnerOnlySecurity::Init() {
  std::vector<unsigned char> user;
  if (!ProcessUser(GetCurrentProcess(), &user)) return false;
  char* sid_text = nullptr;
  if (!ConvertSidToStringSidA(SidOf(user), &sid_text)) return false;
  // Owned by the user (not the Administrators group an elevated token
  // would give); P: protected, nothing inherited; GA to the user and to
  // SYSTEM only.
  const std::string sddl = std::string("O:") + sid_text + "D:P(A;;GA;;;" + sid_text +
                           ")(A;;GA;;;SY)";
  LocalFree(sid_text);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor_, nullptr)) {
    return false;
  }
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
  return true;
}

bool OwnedByUserAlone(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_KERNEL_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<unsigned char> user;
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof(system);
  bool alone = dacl != nullptr && owner != nullptr && ProcessUser(GetCurrentProcess(), &user) &&
               CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) &&
               EqualSid(owner, SidOf(user));
  for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      alone = false;
    } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      alone = EqualSid(sid, SidOf(user)) || EqualSid(sid, system);
    } else {
      alone = ace->AceType == ACCESS_DENIED_ACE_TYPE;  // a deny grants nobody anything
    }
  }
  LocalFree(descriptor);
  return alone;
}

}  // namespace win
}  // namespace PLEXA2
