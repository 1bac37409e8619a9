// The local channel's floor: a raw server on the same pipe layer with the
// proxy's hops (a reader thread that parses each request read into a
// message and queues it, as the pipe thread does; a handler thread that pops
// it and writes its bytes back over the client's cached answer pipe, as the
// local thread does) and none of the proxy's logic: no route test, no
// packets, no core call. Shared by local_bench and mproxy_load.
#ifndef BENCH_RAW_LOCAL_SERVER_H_
#define BENCH_RAW_LOCAL_SERVER_H_

#include <cstdint>
#include <map>
#include <vector>

#include "framework/esb.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "os/p_os.h"

namespace raw_local {

class RawReader final : public PLEXA2::CThread {
 public:
  RawReader(PLEXA2::CNamedPipe* pipe, IEsbMessageFactory* factory, IEsbQueue* queue)
      : pipe_(pipe), factory_(factory), queue_(queue) {}
  int32_t Run() override {
    std::vector<char> buffer(mproxy::kReceiveBufferSize);
    while (!IsTerminated()) {
      uint32_t count = 0;
      if (!pipe_->Read(buffer.data(), mproxy::kReceiveBufferSize, count, PLEXA2::kInfinite)) continue;
      IEsbMessage* m = factory_->ParseMessage(buffer.data(), static_cast<int32_t>(count));
      if (m != nullptr && queue_->Push(m, this, 0) != 0) m->Release();
    }
    return 0;
  }

 private:
  PLEXA2::CNamedPipe* pipe_;
  IEsbMessageFactory* factory_;
  IEsbQueue* queue_;
};

class RawHandler final : public PLEXA2::CThread {
 public:
  // |pop_timeout_ms|: its idle wait, as the local thread's.
  RawHandler(IEsbQueue* queue, uint32_t pop_timeout_ms) : queue_(queue), pop_timeout_ms_(pop_timeout_ms) {}
  ~RawHandler() override {
    for (auto& p : pipes_) delete p.second;
  }
  int32_t Run() override {
    while (!IsTerminated()) {
      IEsbMessage* m = queue_->Pop(pop_timeout_ms_, 0, 0);
      if (m == nullptr) continue;
      const int32_t client_no = m->GetItem(esb_tag::kClientNo)->GetInt(0);
      auto it = pipes_.find(client_no);
      if (it == pipes_.end()) {
        char name[mproxy::kAnswerPipeNameSize];
        FormatAnswerPipeName(name, client_no);
        auto* pipe = new PLEXA2::CNamedPipe(name);
        if (!pipe->Connect()) {  // that tool has gone
          delete pipe;
          m->Release();
          continue;
        }
        it = pipes_.emplace(client_no, pipe).first;
      }
      int32_t length = 0;
      const char* bytes = m->GetBuffer(&length);
      it->second->Write(bytes, static_cast<uint32_t>(length));
      m->Release();
    }
    return 0;
  }

 private:
  IEsbQueue* queue_;
  const uint32_t pop_timeout_ms_;
  std::map<int32_t, PLEXA2::CNamedPipe*> pipes_;  // handler thread only
};

}  // namespace raw_local

#endif  // BENCH_RAW_LOCAL_SERVER_H_
