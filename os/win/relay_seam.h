// A seam for tests of the output relay (pipe_win.cc): a function the relay
// thread calls after a read of its source has taken bytes and before it
// passes them on, so that a test can hold the relay in that moment (say,
// while the process exits). Null, and so never called, unless a test sets
// it: production code never does. And a count a test can wait on: how often
// the exit flush has waited for the relay.
#ifndef MPROXY_OS_WIN_RELAY_SEAM_H_
#define MPROXY_OS_WIN_RELAY_SEAM_H_

#include <cstdint>

namespace PLEXA2 {
namespace relay_seam {

using AfterReadHook = void (*)();
// Sets (or, with null, clears) the hook; takes effect at the relay's next read.
void SetAfterReadHook(AfterReadHook hook);
// The times the exit flush has waited (a millisecond each) for the relay to
// pass on bytes it held or to finish a read: 0 before the exit.
uint32_t ExitFlushWaits();

}  // namespace relay_seam
}  // namespace PLEXA2

#endif  // MPROXY_OS_WIN_RELAY_SEAM_H_
