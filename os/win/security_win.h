// Internal helpers of the Windows OS layer: who the process runs as, the
// owner-only protection of its named objects (pipes, mutexes, events) and
// the check that an object found under a name is such an object of ours and
// no squatter's. Not part of the public interface.
//
// Thread-safety: the free functions are thread-safe; an OwnerOnlySecurity
// belongs to one thread.
#ifndef PLEXA_OS_WIN_SECURITY_WIN_H_
#define PLEXA_OS_WIN_SECURITY_WIN_H_

#include <vector>

#include "os/win/win32.h"

namespace PLEXA2 {
namespace win {

// The TOKEN_USER of |process| in |buffer|; false on failure.
bool ProcessUser(HANDLE process, std::vector<unsigned char>* buffer);
// The SID in a TOKEN_USER that ProcessUser filled.
PSID SidOf(std::vector<unsigned char>& token_user);

// A security descriptor that admits only the current user and SYSTEM, owned
// by the user. Owns the descriptor (LocalFree).
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() = default;
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // True when built; else GetLastError tells why.
  bool Init();
  SECURITY_ATTRIBUTES* Get() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// True when the kernel object of |handle| (a pipe, mutex or event) is owned
// by the current user and its DACL allows no one but that user and SYSTEM:
// an object this layer made for this user, and no squatter's.
bool OwnedByUserAlone(HANDLE handle);

}  // namespace win
}  // namespace PLEXA2

#endif  // PLEXA_OS_WIN_SECURITY_WIN_H_
