// The proxy's pipe thread, running for real: bytes a local process writes
// into the proxy's pipe are read, parsed and queued by it (its local queue
// holds four messages, so that refusals happen), and what it queues is
// handled here as the local thread would handle it.
//
// The input is a script read from the front, one operation per byte
// (operation = byte % 3):
//   0  a frame: a 16-bit length, then that many input bytes as its body
//   1  raw bytes: a 16-bit length, then that many input bytes as they are
//   2  the client closes, maybe in the middle of a frame; the next
//      operation connects anew
// Then a marked request on a connection of its own; the queue is taken
// until the mark comes back (sent again while the queue may have refused
// it). Messages (and marks) of an earlier input that were still on their way are
// handled when they come.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mproxy/local/receive_thread.h"

namespace {

constexpr int32_t kMarkTag = 77;
constexpr uint32_t kLocalQueuePlaces = 4;

std::string PipePath() {
  char name[mproxy::kServerPipeNameSize];
  FormatServerPipeName(name, fuzz::kApp, fuzz::kServer);
  return PLEXA2::PipePath(name);
}

fuzz::Rig& StartedRig() {
  static fuzz::Rig* rig = [] {
    fuzz::Rig& r = fuzz::GetRig();
    r.proxy.local_queue_->SetMaxLength(kLocalQueuePlaces);
    if (r.proxy.pipe_thread_->Start() != 0) std::abort();
    // Serving once the socket file is there.
    const std::string path = PipePath();
    for (int i = 0; i < 10000 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    return &r;
  }();
  return *rig;
}

// A connected socket. The pipe thread reads all the time, so a newcomer
// turned away is let in soon: tried again for at most about a second.
int Connect() {
  static const std::string path = PipePath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int tries = 0; tries < 1000; ++tries) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    ::usleep(1000);
  }
  std::abort();  // the pipe thread takes nobody any more
}

// Sends what the socket takes; a pipe thread that dropped the connection
// (bytes out of step) refuses the rest.
void Send(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) sent += static_cast<size_t>(n);
  }
}

std::string Header(size_t length) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

// A request to another application (handled quickly, -5) carrying |mark|.
std::string MarkBytes(fuzz::Rig& rig, int32_t mark) {
  IEsbMessage* m = rig.factory.CreateMessage();
  m->GetItem(esb_tag::kLocalRoute)->SetString("mark", 0);
  m->GetItem(kMarkTag)->SetInt(mark, 0);
  int32_t length = 0;
  const char* bytes = m->GetBuffer(&length);
  std::string out = Header(static_cast<size_t>(length)) + std::string(bytes, static_cast<size_t>(length));
  m->Release();
  return out;
}

bool IsMark(IEsbMessage* m, int32_t mark) {
  IEsbItem* item = m->GetItem(kMarkTag);
  return item != nullptr && item->GetString(0) != nullptr && item->GetInt(0) == mark;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Rig& rig = StartedRig();
  fuzz::Input in(data, size);
  int fd = -1;
  while (!in.Empty()) {
    const uint8_t op = in.U8() % 3;
    if (op == 2) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      continue;
    }
    const uint16_t n = in.U16();
    const std::string bytes = in.Take(n);
    if (fd < 0) fd = Connect();
    Send(fd, op == 0 ? Header(bytes.size()) + bytes : bytes);
  }
  if (fd >= 0) ::close(fd);

  static int32_t serial = 0;
  const int32_t mark = ++serial;
  const std::string mark_bytes = MarkBytes(rig, mark);
  int mark_fd = Connect();
  Send(mark_fd, mark_bytes);
  IEsbQueue* queue = rig.proxy.local_queue_;
  for (int waits = 0;;) {
    IEsbMessage* m = queue->Pop(5, 0, 0);
    if (m == nullptr) {
      // The queue is empty now; the mark may have met it full: send it
      // again (a copy that comes later is handled like any request).
      if (++waits > 2000) std::abort();  // the pipe thread reads nothing any more
      Send(mark_fd, mark_bytes);
      continue;
    }
    const bool done = IsMark(m, mark);
    const int32_t result = rig.local->_HandleReq(m);
    if (result > 0 || result < -6) std::abort();
    if (done) break;
  }
  ::close(mark_fd);
  fuzz::TrimClientCache(rig);
  return 0;
}
