// The serving side of the pipe layer, fed by local clients over real
// sockets: length headers, the raw-stream mark, frames too large for the
// reader and for the layer, partial frames, and peers that close in the
// middle of one, on up to three connections at once.
//
// The first input byte chooses the serving side: bit 0 set, one that takes
// raw byte streams (as a tool serving redirected output does); clear, one
// that refuses them (as the proxy's own pipe does). The rest is a script
// read from the front, one operation per byte (connection = byte % 3,
// operation = byte / 3 % 6):
//   0  raw bytes: a 16-bit length, then that many input bytes as they are
//   1  a whole frame: a 16-bit length (0xFFFF: 70000), one fill byte
//   2  a whole frame sent in two parts with a server read between them:
//      a 16-bit length, a 16-bit split point, one fill byte
//   3  the client closes (a later operation connects it anew)
//   4  one server read of at most 10240 bytes (the proxy's read size)
//   5  a new connection that announces a raw stream, then raw bytes as in 0
// Afterwards every client closes and the server is read dry.
//
// Checked: no read delivers more than its room; every whole frame that
// fits the read size and was sent on a connection that carried nothing but
// whole frames is delivered, exactly as sent, also after its client left.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "os/p_os.h"

namespace {

constexpr uint32_t kReadSize = 10240;
constexpr int kConnections = 3;

struct Rig {
  PLEXA2::CNamedPipe* server = nullptr;
  std::string path;
  std::vector<char> buffer = std::vector<char>(kReadSize + 64);
};

Rig* MakeServer(const char* name, bool raw_streams) {
  fuzz::UsePrivatePipeDir();
  auto* r = new Rig;
  r->server = new PLEXA2::CNamedPipe(name);
  if (raw_streams) r->server->AllowRawStreams();
  if (!r->server->Create()) std::abort();
  r->path = PLEXA2::PipePath(name);
  return r;
}

Rig& GetPipeRig(bool raw_streams) {
  static Rig* plain = MakeServer("fz#1#srv#1_pipe", false);
  static Rig* raw = MakeServer("fz#1#srv#1_outpipe", true);
  return raw_streams ? *raw : *plain;
}

// A connected socket, or -1 when the serving side turns the newcomer away
// (its backlog is full while nobody reads).
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Client {
  int fd = -1;
  bool clean = true;  // only whole frames so far
  uint32_t sequence = 0;
};

class Session {
 public:
  explicit Session(Rig& rig) : rig_(rig) {}
  ~Session() {
    for (Client& c : clients_) Close(c);
  }

  void Run(fuzz::Input& in) {
    while (!in.Empty()) {
      const uint8_t op = in.U8();
      Client& c = clients_[op % kConnections];
      const uint8_t id = static_cast<uint8_t>(op % kConnections);
      switch (op / kConnections % 6) {
        case 0: {
          const uint16_t n = in.U16();
          Open(c).clean = false;
          Send(c, in.Take(n));
          break;
        }
        case 1: {
          const uint16_t n = in.U16();
          SendFrame(c, id, n == 0xFFFF ? 70000u : n, 0, in.U8());
          break;
        }
        case 2: {
          const uint16_t n = in.U16();
          const uint16_t split = in.U16();
          SendFrame(c, id, n, split, in.U8());
          break;
        }
        case 3:
          Close(c);
          break;
        case 4:
          ReadOnce();
          break;
        case 5: {
          Close(c);
          Open(c);
          c.clean = false;
          const uint16_t n = in.U16();
          Send(c, std::string("\xFF\xFF\xFF\xFF", 4) + in.Take(n));
          break;
        }
      }
    }
    for (Client& c : clients_) Close(c);
    // Read dry: a discarded oversized message fails one read and the next
    // goes on.
    for (int idle = 0; idle < 2;) idle = ReadOnce() ? 0 : idle + 1;
    for (const std::string& frame : expected_) {
      auto it = std::find(delivered_.begin(), delivered_.end(), frame);
      if (it == delivered_.end()) std::abort();  // a whole frame was lost
      delivered_.erase(it);
    }
  }

 private:
  // Connects |c| unless it is connected; a newcomer turned away tries again
  // after the server has read, and at worst stays unconnected (nothing is
  // sent on it then, and nothing expected).
  Client& Open(Client& c) {
    for (int tries = 0; c.fd < 0 && tries < 3; ++tries) {
      c.fd = Connect(rig_.path);
      c.clean = true;
      if (c.fd < 0) ReadOnce();
    }
    return c;
  }
  void Close(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  // Sends all of |bytes|, reading the server while its socket is full. A
  // connection that cannot take them is no longer in step.
  void Send(Client& c, const std::string& bytes) {
    if (c.fd < 0) return;
    size_t sent = 0;
    for (int tries = 0; sent < bytes.size() && tries < 1000; ++tries) {
      ssize_t n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the server dropped us
      ReadOnce();
    }
    if (sent < bytes.size()) {
      c.clean = false;
      Close(c);
    }
  }

  void SendFrame(Client& c, uint8_t id, uint32_t length, uint16_t split, uint8_t fill) {
    if (Open(c).fd < 0) return;
    std::string body(length, static_cast<char>(fill));
    for (size_t i = 0; i < 5 && i < body.size(); ++i) {
      body[i] = static_cast<char>(i == 0 ? id : (c.sequence >> (8 * (i - 1))) & 0xFF);
    }
    ++c.sequence;
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    frame += body;
    const bool counts = c.clean && length <= kReadSize;
    if (split > 0 && split < frame.size()) {
      Send(c, frame.substr(0, split));
      ReadOnce();
      if (c.fd < 0) return;
      Send(c, frame.substr(split));
    } else {
      Send(c, frame);
    }
    if (counts && c.clean && c.fd >= 0) expected_.push_back(body);
  }

  // One read that does not wait; true when it delivered or discarded one
  // message.
  bool ReadOnce() {
    uint32_t count = 0xFFFFFFFFu;
    if (rig_.server->Read(rig_.buffer.data(), kReadSize, count, 0)) {
      if (count > kReadSize) std::abort();
      delivered_.emplace_back(rig_.buffer.data(), count);
      return true;
    }
    return rig_.server->LastError() == EMSGSIZE;
  }

  Rig& rig_;
  Client clients_[kConnections];
  std::vector<std::string> expected_;
  std::vector<std::string> delivered_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Rig& rig = GetPipeRig((in.U8() & 1) != 0);
  Session(rig).Run(in);
  return 0;
}
