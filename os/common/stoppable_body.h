// The thread of StopSignal::RunStoppable (p_proc.h), the same on both
// platforms; each platform tells the waiting thread that the body ended its
// own way. Not a public header: only os/posix and os/win include it.
#ifndef PLEXA_OS_COMMON_STOPPABLE_BODY_H_
#define PLEXA_OS_COMMON_STOPPABLE_BODY_H_

#include <cstdint>
#include <functional>
#include <utility>

#include "os/p_os.h"

namespace PLEXA2 {

// Runs |body|, then |ended| (on the body's thread, after the body has
// returned or thrown). Both must outlive the thread's run.
class StoppableBody final : public CThread {
 public:
  StoppableBody(const std::function<int32_t()>& body, std::function<void()> ended)
      : body_(body), ended_(std::move(ended)) {}
  ~StoppableBody() override { Stop(kInfinite); }
  int32_t Run() override {
    int32_t result = -1;
    try {
      result = body_();
    } catch (...) {
      ended_();
      throw;  // the layer's thread entry turns it into -1
    }
    ended_();
    return result;
  }

 private:
  const std::function<int32_t()>& body_;
  const std::function<void()> ended_;
};

}  // namespace PLEXA2

#endif  // PLEXA_OS_COMMON_STOPPABLE_BODY_H_
