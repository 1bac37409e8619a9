// A child process that runs as another user; see other_user.h.
#ifndef _WIN32

#include "tests/support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

// Runs a test's code in a forked child under another user id. The way is chosen once per process:
// root drops straight to another id, while otherwise, or when the environment forces it, the child
// enters a user namespace whose id 1 the parent maps to a different id outside. There the two take
// turns over a pair of pipes: the child unshares and reports, the parent writes the maps and
// answers, and then the child switches ids. Ask OtherUserAvailable first, because ForkAsOtherUser
// takes the namespace path for any plan but root's.
extern char** environ;

namespace os_test {
namespace {

constexpr uid_t kNobody = 65534;

enum class Way { kRoot, kNamespace, kNone };

// Starts as kNone, so an early return in MakePlan needs to fill in only the reason.
struct Plan {
  Way way = Way::kNone;
  std::string why;      // when kNone
  unsigned long uid_outside = 0;  // the other user's ids outside (namespace way)
  unsigned long gid_outside = 0;
};

// The first subordinate id of |name| or |id| in |file|; false when none.
bool FirstSubordinate(const char* file, const std::string& name, unsigned long id,
                      unsigned long* first) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string who, start, count;
    // The line "alice:100000:65536" splits into who, start and count and yields 100000; a line
    // with fewer than three fields is skipped.
    if (!std::getline(fields, who, ':') || !std::getline(fields, start, ':') ||
        !std::getline(fields, count)) {
      continue;
    }
    if ((who == name || who == std::to_string(id)) && std::strtoul(count.c_str(), nullptr, 10) > 0) {
      *first = std::strtoul(start.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// True when this process may make a user namespace (a seccomp filter or a
// sysctl may forbid it).
bool CanUnshareUser() {
  const pid_t pid = ::fork();
  // The trial runs in a throwaway child because unshare would move the caller itself into the new
  // namespace.
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

Plan MakePlan() {
  Plan plan;
  const char* forced = std::getenv("MPROXY_TEST_OTHER_USER");
  const bool want_namespace = forced != nullptr && std::strcmp(forced, "namespace") == 0;
  if (::geteuid() == 0 && !want_namespace) {
    plan.way = Way::kRoot;
    return plan;
  }
  if (::geteuid() == 0) {
    // Root can write the maps itself, so this branch needs neither the helper tools nor
    // subordinate ids.
    plan.way = Way::kNamespace;
    plan.uid_outside = kNobody;
    plan.gid_outside = kNobody;
    return plan;
  }
  std::ifstream userns("/proc/sys/kernel/unprivileged_userns_clone");
  int allowed = 1;
  // Where the kernel has no such file the read fails, and its absence does not count as a refusal.
  if (userns >> allowed && allowed == 0) {
    plan.why = "not root, and user namespaces are closed to users here "
               "(kernel.unprivileged_userns_clone = 0)";
    return plan;
  }
  if (!Executable("/usr/bin/newuidmap") || !Executable("/usr/bin/newgidmap")) {
    plan.why = "not root, and no newuidmap/newgidmap (package uidmap) to map another "
               "user into a user namespace";
    return plan;
  }
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string name = pw != nullptr ? pw->pw_name : "";
  if (!FirstSubordinate("/etc/subuid", name, ::geteuid(), &plan.uid_outside) ||
      !FirstSubordinate("/etc/subgid", name, ::getegid(), &plan.gid_outside)) {
    plan.why = "not root, and no subordinate ids for this user in /etc/subuid and /etc/subgid";
    return plan;
  }
  plan.way = Way::kNamespace;
  return plan;
}

Plan CheckedPlan() {
  Plan plan = MakePlan();
  if (plan.way == Way::kNamespace && !CanUnshareUser()) {
    plan.way = Way::kNone;
    plan.why = "no user namespace can be made here (unshare refused)";
  }
  return plan;
}

const Plan& GetPlan() {
  static const Plan plan = CheckedPlan();
  return plan;
}

bool Spawn(const char* tool, pid_t child, unsigned long own, unsigned long other) {
  const std::string pid = std::to_string(child), own_id = std::to_string(own),
                    other_id = std::to_string(other);
  // For child 4242, own id 1000 and other id 100000 the arguments are "4242 0 1000 1 1 100000 1":
  // inside 0 is 1000 and inside 1 is 100000, one id each.
  const char* argv[] = {tool, pid.c_str(), "0", own_id.c_str(), "1", "1", other_id.c_str(), "1",
                        nullptr};
  pid_t helper = 0;
  if (::posix_spawn(&helper, tool, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  return ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure and is not
  // continued.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The parent's half of the namespace way: maps inside 0 to us and inside 1
// to the other user.
bool MapChild(pid_t child, const Plan& plan) {
  // An ordinary user may not map a foreign id directly; the newuidmap and newgidmap tools have the
  // privilege for it.
  if (::geteuid() != 0) {
    return Spawn("/usr/bin/newuidmap", child, ::geteuid(), plan.uid_outside) &&
           Spawn("/usr/bin/newgidmap", child, ::getegid(), plan.gid_outside);
  }
  const std::string proc = "/proc/" + std::to_string(child);
  return WriteFile(proc + "/uid_map", "0 0 1\n1 " + std::to_string(plan.uid_outside) + " 1\n") &&
         WriteFile(proc + "/gid_map", "0 0 1\n1 " + std::to_string(plan.gid_outside) + " 1\n");
}

}  // namespace

bool OtherUserAvailable(std::string* why) {
  const Plan& plan = GetPlan();
  if (plan.way == Way::kNone && why != nullptr) *why = plan.why;
  return plan.way != Way::kNone;
}

pid_t ForkAsOtherUser() {
  const Plan& plan = GetPlan();
  // Flushed before the fork, or the child would inherit the buffered text and could print it a
  // second time.
  std::fflush(stdout);
  std::fflush(stderr);
  if (plan.way == Way::kRoot) {
    const pid_t pid = ::fork();
    // Groups go first and the user id last, because giving up uid 0 takes away the right to change
    // groups. Setting the real, effective and saved ids together leaves no way back.
    if (pid == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                     ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(100);
    }
    return pid;
  }
  // |entered| carries the child's report to the parent, |mapped| the parent's answer to the child.
  int entered[2], mapped[2];
  if (::pipe2(entered, O_CLOEXEC) != 0) return -1;
  if (::pipe2(mapped, O_CLOEXEC) != 0) {
    ::close(entered[0]);
    ::close(entered[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(entered[0]);
    ::close(mapped[1]);
    char ok = ::unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
    if (::write(entered[1], &ok, 1) != 1 || ok == 0) ::_exit(100);
    char go = 0;
    // Until the maps exist id 1 means nothing in the namespace, so the child blocks here. If the
    // parent closes its end without answering, read returns 0 and the child exits; that works
    // because the child closed its own copy of the writing end.
    if (::read(mapped[0], &go, 1) != 1 || go == 0) ::_exit(100);
    if (::setresgid(1, 1, 1) != 0 || ::setresuid(1, 1, 1) != 0) ::_exit(100);
    ::close(entered[1]);
    ::close(mapped[0]);
    return 0;
  }
  ::close(entered[1]);
  ::close(mapped[0]);
  char ok = 0;
  // After a failed fork the test on |pid| skips the exchange, and -1 is returned once the pipes
  // are closed. A child that failed to set up still has its pid returned; its exit code 100 tells
  // the caller.
  if (pid > 0 && ::read(entered[0], &ok, 1) == 1 && ok == 1) {
    char go = MapChild(pid, plan) ? 1 : 0;
    if (::write(mapped[1], &go, 1) != 1) go = 0;
  }
  ::close(entered[0]);
  ::close(mapped[1]);
  return pid;
}

int RunAsOtherUser(const std::function<int()>& body) {
  const pid_t pid = ForkAsOtherUser();
  // _exit skips the exit handlers and static destructors copied from the parent, which could
  // remove the parent's temporary files. The status keeps the low eight bits, so a body returning
  // 256 reads as 0, and 100 looks like a failed setup.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace os_test

#endif  // _WIN32
