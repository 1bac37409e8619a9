// What both platforms' thread entry points do with a thread body. Not a
// public header: only os/posix and os/win include it.
#ifndef PLEXA_OS_COMMON_THREAD_BODY_H_
#define PLEXA_OS_COMMON_THREAD_BODY_H_

#include <cstdint>

#include "os/p_os.h"

namespace PLEXA2 {

// Runs |thread|'s body and returns its result. An exception out of the body
// ends that run with -1, never the process.
inline int32_t RunThreadBody(CThread* thread) {
  try {
    return thread->Run();
  } catch (...) {
    return -1;
  }
}

}  // namespace PLEXA2

#endif  // PLEXA_OS_COMMON_THREAD_BODY_H_
