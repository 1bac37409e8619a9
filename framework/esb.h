// The message bus as a plug-in sees it: messages and their items, bounded
// queues, the message factory, the sender, and the message-service face that
// the bus delivers to.
//
// Ownership of a message: whoever holds it last answers for it. After an
// accepted Push the queue holds it, after a Pop the popping thread, after an
// accepted Send the bus; a holder whose hand-over was refused keeps it and
// must Release it (or hand it on otherwise).
//
// Thread safety: a message and its items are used by one holder at a time and
// are not thread-safe. Queues, the factory and senders are thread-safe.
#ifndef PLEXA_FRAMEWORK_ESB_H_
#define PLEXA_FRAMEWORK_ESB_H_

#include <cstdint>

#include "framework/iknown.h"

// Tags of the items the management proxy reads and writes.
namespace esb_tag {
inline constexpr int32_t kDirection = 3;      // 1 request, 2 answer (set by ChangeToAnswer)
inline constexpr int32_t kAck = 5;            // index 0: 2 marks a registration acknowledgement
inline constexpr int32_t kReturnCode = 7;     // index 0: 0 or -1
inline constexpr int32_t kPacket = 8;         // raw block: request or answer packet
inline constexpr int32_t kLocalRoute = 9;     // 0 application, 2 server identity, 3 plug-in
inline constexpr int32_t kClientNo = 12;      // index 0: local client number
inline constexpr int32_t kErrorNo = 19;       // index 0: -1
inline constexpr int32_t kErrorText = 20;     // index 0: error text
inline constexpr int32_t kRegistration = 100; // 1 server identity, 2 service name
}  // namespace esb_tag

// One item of a message: indexed values (index 0 upwards) and/or one raw byte
// block. Items belong to their message and live as long as it does.
class IEsbItem {
 public:
  // The text at |index|, or null when the item holds no value there. The text
  // stays valid until the value is changed or the message is released.
  virtual const char* GetString(int32_t index) = 0;
  // The value at |index| read as a signed decimal number; 0 when the item
  // holds no value there or the text is not a number.
  virtual int32_t GetInt(int32_t index) = 0;
  // The raw block and its length in *length; null and 0 when there is none.
  // |index| is accepted for the interface's sake; an item has one raw block.
  virtual const void* GetRawData(int32_t* length, int32_t index) = 0;
  // True when the item holds a value at |index|, or for index 0 a raw block.
  virtual bool HasValue(int32_t index) = 0;
  // Store a copy of |text| (null stores nothing and fails) at |index|.
  virtual int32_t SetString(const char* text, int32_t index) = 0;
  virtual int32_t SetInt(int32_t value, int32_t index) = 0;
  // Copies |length| bytes; replaces any raw block held before.
  virtual int32_t SetRawData(const void* bytes, int32_t length) = 0;

 protected:
  ~IEsbItem() = default;
};

class IEsbMessage {
 public:
  // Gives the message back; the caller must not use it afterwards.
  virtual void Release() = 0;
  // The item with |tag|, created empty on demand. An empty item counts as
  // absent for readers (no value at any index) and is not serialised.
  // Never null for a tag >= 0; null for a negative tag.
  virtual IEsbItem* GetItem(int32_t tag) = 0;
  // The serialised form and its length; valid until the message is changed
  // or released. Null when the message cannot be serialised.
  virtual const char* GetBuffer(int32_t* length) = 0;
  // Marks a new message as of class |a| and function |b|.
  virtual int32_t Prepare(int32_t a, int32_t b) = 0;
  // Turns a request into its answer in place, keeping every item already set.
  virtual int32_t ChangeToAnswer() = 0;

 protected:
  ~IEsbMessage() = default;
};

// A bounded first-in first-out queue of messages.
class IEsbQueue {
 public:
  virtual int32_t SetMaxLength(int32_t length) = 0;
  // Queues |message| and returns 0 (the queue then owns it), or returns
  // nonzero when the queue is full (the caller keeps it). A null message is
  // always accepted, also when full: it makes one waiting Pop return null.
  // |from| names the pushing object and is not dereferenced.
  virtual int32_t Push(IEsbMessage* message, void* from, int32_t flags) = 0;
  // The oldest message (the caller owns it), or null after |timeout_ms|
  // milliseconds or when a null push is taken. Blocks without polling.
  virtual IEsbMessage* Pop(int32_t timeout_ms, int32_t reserved1, int32_t reserved2) = 0;
  // Messages queued now; null pushes do not count. Safe from any thread.
  virtual int32_t GetLength() = 0;

 protected:
  ~IEsbQueue() = default;
};

class IEsbMessageFactory : public IKnown {
 public:
  // A new empty queue (kept by the caller until the process ends), or null.
  virtual IEsbQueue* CreateQueue() = 0;
  // A new empty message owned by the caller, or null.
  virtual IEsbMessage* CreateMessage() = 0;
  // A new message from serialised bytes, owned by the caller; null when the
  // bytes are not one whole well-formed message. The bytes are copied.
  virtual IEsbMessage* ParseMessage(const void* bytes, int32_t length) = 0;

 protected:
  ~IEsbMessageFactory() = default;
};

class IMessageSender {
 public:
  // Hands |message| to the bus: 0 when the bus took it (it owns it then);
  // nonzero otherwise, and the caller releases it. |from| is the sending
  // service. May be called from any thread.
  virtual int32_t Send(IEsbMessage* message, IKnown* from) = 0;

 protected:
  ~IMessageSender() = default;
};

// The face a service shows the bus. Slot order is part of the contract.
class IMessageService : public IKnown {
 public:
  // Takes over |message|: on every path it is handed on or released.
  virtual int32_t OnMessage(IEsbMessage* message, void* context) = 0;
  virtual int32_t SetSender(IMessageSender* sender) = 0;
  virtual int32_t ResetSender(IMessageSender* sender) = 0;
  virtual int32_t ClearSender() = 0;
  virtual char* GetName() = 0;
  virtual void SetName(const char* name) = 0;
  virtual int32_t GetKind() = 0;
  virtual int32_t Reserved1() = 0;
  virtual int32_t Reserved2() = 0;

 protected:
  ~IMessageService() = default;
};

#endif  // PLEXA_FRAMEWORK_ESB_H_
