// Scoped holders for what a request handler takes from the framework: an
// object that ends with Release() (a message, a reader, a writer), the
// packed bytes a writer lends until its FreeMem, and the four together as
// one request holds them.
//
// A holder gives its object back when it goes, unless the object was given
// back before (reset) or handed on (release). So every path of a handler,
// an exception's included, gives back each object once, and where the order
// of releases matters it is written out with reset().
//
// Thread safety: a holder is used by the one thread that handles its
// request.
#ifndef MPROXY_COMMON_HELD_H_
#define MPROXY_COMMON_HELD_H_

#include "framework/esb.h"
#include "framework/services.h"

namespace mproxy {

// Holds one framework object |T| (with a Release() member) or nothing.
template <typename T>
class Held {
 public:
  explicit Held(T* object = nullptr) noexcept : object_(object) {}
  // A Release that throws here has nobody to catch it: it is passed over
  // (the object counts as given back, as after a throwing reset).
  ~Held() {
    try {
      reset();
    } catch (...) {
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Releases the object held now, if any, and holds |object| instead. The
  // holder lets go of the old one before its Release, so that a Release
  // that throws is never called a second time.
  void reset(T* object = nullptr) {
    T* old = object_;
    object_ = object;
    if (old != nullptr) old->Release();
  }
  // Hands the object on without releasing it: its new owner releases it.
  T* release() noexcept {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  T* object_;
};

// The packed bytes of the writer in |writer|, given back with its FreeMem
// while that writer is still held (bytes of a writer already released go
// with it).
class HeldPackBuf {
 public:
  explicit HeldPackBuf(const Held<IPacker>& writer) noexcept : writer_(writer) {}
  ~HeldPackBuf() {
    try {
      reset();
    } catch (...) {
    }
  }
  HeldPackBuf(const HeldPackBuf&) = delete;
  HeldPackBuf& operator=(const HeldPackBuf&) = delete;

  void* get() const noexcept { return bytes_; }
  // Frees the bytes held now, if any, and holds |bytes| instead.
  void reset(void* bytes = nullptr) {
    void* old = bytes_;
    bytes_ = bytes;
    if (old != nullptr && writer_) writer_->FreeMem(old);
  }

 private:
  const Held<IPacker>& writer_;
  void* bytes_ = nullptr;
};

// What one management request holds while it is handled. The members are
// given back in the reverse order of their declaration, the order both
// channels keep: the packed bytes, the writer, the reader, the message.
struct RequestHold {
  explicit RequestHold(IEsbMessage* taken) noexcept : message(taken) {}

  // Gives back the packed bytes, the writer and the reader, in that order.
  void GiveBackPackets() {
    packed.reset();
    answer.reset();
    request.reset();
  }
  // Gives back everything still held, the message last.
  void GiveBack() {
    GiveBackPackets();
    message.reset();
  }

  Held<IEsbMessage> message;
  Held<IUnPacker> request;
  Held<IPacker> answer;
  HeldPackBuf packed{answer};
};

}  // namespace mproxy

#endif  // MPROXY_COMMON_HELD_H_
