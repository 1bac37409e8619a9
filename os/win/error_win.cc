// Win32 error classification: the one place that maps system codes to what
// they mean for this layer. Thread-safe (no state).
#include <cstdio>

#include "os/win/win_util.h"

namespace PLEXA2 {
namespace win {

ErrorKind WindowsError(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return ErrorKind::kNone;
    case ERROR_BROKEN_PIPE:        // 109: the other end closed
    case ERROR_NO_DATA:            // 232: the pipe is being closed
    case ERROR_PIPE_NOT_CONNECTED: // 233: the server disconnected us
      return ErrorKind::kPeerGone;
    case ERROR_PIPE_BUSY:          // 231
      return ErrorKind::kBusy;
    case ERROR_FILE_NOT_FOUND:     // 2: no instance of that name
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
      return ErrorKind::kNotFound;
    case WAIT_TIMEOUT:             // 258
    case ERROR_SEM_TIMEOUT:        // 121: WaitNamedPipe ran out of time
    case ERROR_TIMEOUT:
      return ErrorKind::kTimeout;
    case ERROR_OPERATION_ABORTED:  // 995: CancelIoEx
      return ErrorKind::kCancelled;
    case ERROR_MORE_DATA:          // 234
      return ErrorKind::kMoreData;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return ErrorKind::kNoMemory;
    case ERROR_ACCESS_DENIED:      // 5: DACL, or FIRST_PIPE_INSTANCE lost
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::kAccess;
    default:
      return ErrorKind::kOther;
  }
}

std::string WindowsErrorText(DWORD code) {
  char text[256] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof(text), nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  char head[32];
  std::snprintf(head, sizeof(head), "error %lu", static_cast<unsigned long>(code));
  return n > 0 ? std::string(head) + ": " + text : std::string(head);
}

}  // namespace win
}  // namespace PLEXA2
