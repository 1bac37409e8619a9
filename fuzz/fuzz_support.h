// A proxy wired to the reference framework for the fuzz targets: three worker
// queues of two places each (worker threads never started, so the targets
// drain them by hand and the intake meets full queues), a sender that can be
// told to refuse, a core with an echo plug-in and the proxy's own functions,
// live answer pipes for two clients, and an answer pipe whose tool dies
// after every input that served it.
//
// The proxy's functions 100 and 101 change the process's standard output
// and error; the core reaches the proxy's manager through a guard that
// restores both after each such call and closes the pipe handle that
// function 100 leaves open, so that they run on every input without
// leaking a descriptor or losing the fuzzer's own output for good.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/reference/reference.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/plugin/mproxy.h"

namespace fuzz {

inline constexpr int32_t kLiveClients[] = {7, 8};
inline constexpr int32_t kDyingClient = 13;
inline constexpr int32_t kWorkers = 3;
inline constexpr int32_t kWorkerQueuePlaces = 2;
inline constexpr char kApp[] = "fz#1";
inline constexpr char kServer[] = "srv#1";

struct Rig {
  plexa::reference::MessageFactory factory;
  plexa::reference::PackService pack;
  plexa::reference::Core core;
  plexa::reference::ConfigNode plugin{"plugin"};
  plexa::reference::ConfigNode pub{"pub"};
  CMProxy proxy;
  CLocalThread* local = nullptr;
  // When set, the sender refuses every message (the caller keeps it).
  std::atomic<bool> refuse_sends{false};
  PLEXA2::CNamedPipe* dying_server = nullptr;  // serves kDyingClient while armed
};

// The process-wide rig, made on first use.
Rig& GetRig();

// Makes this process's pipes live in a fresh private directory, removed
// with what is left in it when the process exits.
void UsePrivatePipeDir();

// Serves the dying client's answer pipe (without ever reading it), so that
// a request with its number connects.
void ArmDyingClient(Rig& rig);
// Its tool goes away: writes into a pipe the proxy connected to it fail.
void KillDyingClient(Rig& rig);
// Drops cached answer pipes of numbers nobody serves for good.
void TrimClientCache(Rig& rig);

// A request message as a tool would write it, for the seeds.
std::string LocalRequestBytes(Rig& rig, int32_t client_no, const char* plugin,
                              const std::string& packet);
std::string RemoteRequestBytes(Rig& rig, const std::string& packet);

// Reads an input from the front, a byte or a little-endian 16-bit number at
// a time; zeros once it is used up. Seeds are written in the same order.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  size_t Left() const { return n_; }
  uint8_t U8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  // Up to |n| bytes, fewer when the input ends first.
  std::string Take(size_t n) {
    if (n > n_) n = n_;
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    n_ -= n;
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
