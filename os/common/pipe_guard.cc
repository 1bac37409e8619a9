// The constructor and the public calls of CNamedPipe: one place, for both platforms, that keeps
// exceptions (std::bad_alloc from a string or a container of the platform
// code) from leaving the OS layer. A caller such as a thread body then sees
// a plain failure.
#include "os/p_os.h"

namespace PLEXA2 {
namespace {
// Reported by LastError when the call failed for want of memory or on an
// exception; the same number on both platforms.
constexpr int32_t kOutOfMemory = 12;
}  // namespace

CNamedPipe::CNamedPipe(const char* name) noexcept {
  // A name that cannot be copied leaves an object every call refuses.
  try {
    name_ = name != nullptr ? name : "";
  } catch (...) {
    unusable_ = true;
  }
}

bool CNamedPipe::Create() {
  if (unusable_) return last_error_ = kOutOfMemory, false;
  try {
    return DoCreate();
  } catch (...) {
    last_error_ = kOutOfMemory;
    return false;
  }
}

bool CNamedPipe::Read(void* buffer, uint32_t size, uint32_t& count, uint32_t timeout_ms) {
  if (unusable_) return last_error_ = kOutOfMemory, false;
  try {
    return DoRead(buffer, size, count, timeout_ms);
  } catch (...) {
    last_error_ = kOutOfMemory;
    return false;
  }
}

bool CNamedPipe::Connect() {
  if (unusable_) return last_error_ = kOutOfMemory, false;
  try {
    return DoConnect();
  } catch (...) {
    last_error_ = kOutOfMemory;
    return false;
  }
}

bool CNamedPipe::Write(const void* bytes, uint32_t length) {
  if (unusable_) return last_error_ = kOutOfMemory, false;
  try {
    return DoWrite(bytes, length);
  } catch (...) {
    last_error_ = kOutOfMemory;
    return false;
  }
}

bool CNamedPipe::PeerClosed() {
  if (unusable_) return true;
  try {
    return DoPeerClosed();
  } catch (...) {
    return false;
  }
}

}  // namespace PLEXA2
