// The names `mproxyctl ps` finds in the pipe directory: any file name a
// process of the user can make there, through the pipe layer's listing
// (which maps file names back to pipe names) and the tool's split of a
// proxy pipe's name into its two identities.
//
// The input is one file name (bytes a file name cannot hold, '/' and NUL,
// are dropped; names too long for a socket are cut). A listening socket of
// that name is made in the private pipe directory and the directory listed.
//
// Checked: every listed name maps back to the path of the socket it came
// from; a name the tool splits gives back, formed again, the name itself,
// with exactly one '#' in each identity and neither empty.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "os/p_os.h"
#include "tools/mproxyctl/lib/pipe_names.h"

namespace {

void CheckSplit(const std::string& name) {
  tools::ProxyEntry entry;
  if (!tools::ParseProxyPipe(name, &entry) || !entry.split) return;
  if (tools::ProxyPipeName(entry.app, entry.server) != name) std::abort();
  for (const std::string* id : {&entry.app, &entry.server}) {
    if (id->empty() || id->find('#') == std::string::npos ||
        id->find('#') != id->rfind('#')) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    fuzz::UsePrivatePipeDir();
    std::vector<std::string> none;
    PLEXA2::ListNamedPipes(none);  // makes nothing: the directory comes with the first server
    return std::string(std::getenv("PLEXA_PIPE_DIR"));
  }();
  std::string file;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '/' && data[i] != '\0') file.push_back(static_cast<char>(data[i]));
  }
  CheckSplit(file);  // the tool's split alone, on any name
  sockaddr_un addr{};
  const size_t room = sizeof addr.sun_path - dir.size() - 2;
  if (file.size() > room) file.resize(room);
  if (file.empty() || file == "." || file == "..") return 0;
  const std::string path = dir + "/" + file;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
    std::vector<std::string> names;
    if (PLEXA2::ListNamedPipes(names)) {
      for (const std::string& name : names) {
        if (PLEXA2::PipePath(name.c_str()) != path) std::abort();  // only ours is there
        CheckSplit(name);
      }
    }
    ::unlink(path.c_str());
  }
  ::close(fd);
  return 0;
}
