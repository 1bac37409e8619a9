// The differences between the platforms that a test body branches on, as
// constants (so that both branches compile everywhere and the body holds no
// platform #if). Everything else that differs is held by a helper of the
// test-process library (test_process.h, child_process.h) or by a test file
// chosen per platform in tests/CMakeLists.txt.
#ifndef TESTS_SUPPORT_PLATFORM_CONSTANTS_H_
#define TESTS_SUPPORT_PLATFORM_CONSTANTS_H_

namespace test_platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Pipes are Unix sockets, files in a directory that PLEXA_PIPE_DIR chooses
// (so a test gives its programs a private one, and can always list them).
// On Windows they are named pipes in the system's one namespace.
inline constexpr bool kPipesAreSocketFiles = !kWindows;

// Where Windows keeps every pipe: each pipe path starts with it.
inline constexpr char kWindowsPipeNamespace[] = "\\\\.\\pipe\\";

// The characters that separate the parts of a path.
inline constexpr const char* kPathSeparators = kWindows ? "\\/" : "/";

// A host is asked to stop by a signal (SIGTERM, ChildProcess::Signal); on
// Windows by `plexa-host --stop`, which sets the host's named stop event.
inline constexpr bool kStopBySignal = !kWindows;

}  // namespace test_platform

#endif  // TESTS_SUPPORT_PLATFORM_CONSTANTS_H_
