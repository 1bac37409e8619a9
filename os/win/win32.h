// The one place that includes <windows.h> for the OS layer.
#ifndef PLEXA_OS_WIN_WIN32_H_
#define PLEXA_OS_WIN_WIN32_H_
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif  // PLEXA_OS_WIN_WIN32_H_
