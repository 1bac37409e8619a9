// Linux: a child process that runs as another user, for the tests of what
// another user can and cannot do to the proxy's pipes.
//
// Two ways, chosen once per process:
//  - as root: the child becomes uid/gid 65534 (nobody) with setresuid;
//  - otherwise, in a user namespace: the child enters a new user namespace
//    whose inside uid/gid 1 the parent maps, through the setuid helpers
//    newuidmap/newgidmap (Debian package uidmap), to the first of the
//    user's subordinate ids (/etc/subuid, /etc/subgid), and becomes it. Its
//    uid outside the namespace is then truly another one: the runtime
//    directory's mode and the peer checks meet it as a stranger.
// MPROXY_TEST_OTHER_USER=namespace takes the second way also as root (the
// parent then writes the maps itself, to uid/gid 65534), so that it can be
// tried where the tests run as root.
//
// Thread-safety: call from the test's thread. The child of a
// multi-threaded process may use only async-signal-safe calls.
#ifndef TESTS_SUPPORT_OTHER_USER_H_
#define TESTS_SUPPORT_OTHER_USER_H_

#ifndef _WIN32

#include <sys/types.h>

#include <functional>
#include <string>

namespace os_test {

// True when a child can run as another user here; otherwise |why| tells
// what is missing (for the skip message).
bool OtherUserAvailable(std::string* why);

// Like fork(): 0 in the child, which already runs as the other user (or
// has exited with 100 when it could not become him); the child's pid in
// the parent; -1 when no child could be made.
pid_t ForkAsOtherUser();

// Runs |body| in such a child and waits for it: the child's exit code (100:
// could not become the other user), or -1 when it did not exit normally.
int RunAsOtherUser(const std::function<int()>& body);

}  // namespace os_test

#endif  // _WIN32
#endif  // TESTS_SUPPORT_OTHER_USER_H_
