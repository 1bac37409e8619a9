// The reference framework's bus objects: messages and their items, bounded queues
// and the message factory. The wire form of a message is described in
// docs/wire-formats.md.
//
// Out of memory, every entry point reports failure (null or -1) as the
// interfaces allow; none throws into a plug-in.
//
// Thread safety: a Message (and its items) is used by one holder at a time
// and is not thread-safe, as esb.h says. Queue and MessageFactory are
// thread-safe: every Queue has its own lock (no global lock); the factory's
// queue list has its own lock, and its message pool keeps idle messages in
// shards under one lock each, a thread keeping to its own shard.
#ifndef PLEXA_FRAMEWORK_REFERENCE_MESSAGE_H_
#define PLEXA_FRAMEWORK_REFERENCE_MESSAGE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/esb.h"
#include "os/p_os.h"

namespace plexa {
namespace reference {

class Message;
class MessagePool;

// Limits of the wire form and of what an item accepts (setters beyond them
// fail, so that every message that can be built can be serialised).
inline constexpr int32_t kMaxIndex = 1023;                 // value indexes 0..1023
inline constexpr int32_t kMaxRawLength = 16 * 1024 * 1024; // raw block bytes
// Items a message holds without allocating (further ones live in chunks of
// the same size, chained).
inline constexpr int32_t kInlineItems = 16;

// One item. Belongs to its message; its address is stable for the message's
// life (until Release).
class Item final : public IEsbItem {
 public:
  // IEsbItem.
  const char* GetString(int32_t index) override;
  int32_t GetInt(int32_t index) override;
  const void* GetRawData(int32_t* length, int32_t index) override;
  bool HasValue(int32_t index) override;
  // Fail (-1) for a null text, a negative index or one above kMaxIndex.
  int32_t SetString(const char* text, int32_t index) override;
  int32_t SetInt(int32_t value, int32_t index) override;
  // Fails (-1) for a negative length, a length above kMaxRawLength, or null
  // bytes with a positive length. A zero length stores an empty raw block
  // (present: HasValue(0) is true, GetRawData gives a non-null pointer).
  int32_t SetRawData(const void* bytes, int32_t length) override;

  int32_t tag() const { return tag_; }
  // True when the item holds no value at any index and no raw block.
  bool empty() const { return !has0_ && extra_.empty() && !has_raw_; }
  bool has_raw() const { return has_raw_; }
  const std::string& raw() const { return raw_; }
  // Indexes holding a value, ascending.
  std::vector<int32_t> Indexes() const;
  // Stores |length| bytes of text (no NUL inside) at |index|; no checks on
  // the index beyond those of SetString. Used by the parser.
  bool SetText(int32_t index, const char* text, size_t length);
  bool Equals(const Item& other) const;

 private:
  friend class Message;
  struct Extra {
    int32_t index;
    std::string text;
  };
  const std::string* Find(int32_t index) const;
  void Clear();  // keeps capacity, releases very large blocks

  Message* owner_ = nullptr;
  int32_t tag_ = -1;
  bool has0_ = false;
  bool has_raw_ = false;
  std::string v0_;            // index 0 (short texts stay inline)
  std::vector<Extra> extra_;  // indexes >= 1, ascending
  std::string raw_;
};

// A bus message: items addressed by tag.
//
// GetItem allocates nothing while the message has fewer than kInlineItems
// items. Items are serialised in ascending tag order (within an item: index
// 0, other indexes ascending, then the raw block); empty items are skipped.
class Message final : public IEsbMessage {
 public:
  // A message outside any pool: Release deletes it.
  Message();
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // IEsbMessage.
  void Release() override;
  // Null for a negative tag, and (only past kInlineItems items) when memory
  // runs out.
  IEsbItem* GetItem(int32_t tag) override;
  // Null only when memory runs out: every message that can be built can be
  // serialised. An empty message gives a non-null pointer and length 0.
  const char* GetBuffer(int32_t* length) override;
  // Tag 1 = a, tag 2 = b (index 0); nothing else changes.
  int32_t Prepare(int32_t a, int32_t b) override;
  // Tag 3 = 2; every other item stays.
  int32_t ChangeToAnswer() override;

  // The item with |tag| or null; never creates one.
  Item* FindItem(int32_t tag) const;
  // Shorthands for tests and the bus: the value at (tag, index) as a number
  // (0 when absent) / as text (null when absent).
  int32_t IntAt(int32_t tag, int32_t index = 0) const;
  const char* TextAt(int32_t tag, int32_t index = 0) const;
  bool HasValueAt(int32_t tag, int32_t index = 0) const;
  // Non-empty items, ascending tag.
  std::vector<const Item*> Items() const;
  int32_t ItemCount() const { return count_; }  // created items, empty ones included

  // Same non-empty items holding the same values and raw blocks.
  bool Equals(const Message& other) const;
  // A readable one-line form for test failure messages.
  std::string Describe() const;

  // Parses the wire form into this (empty) message; false when |bytes| are
  // not one whole well-formed message (the message is then left cleared).
  // A zero length is the empty message.
  bool Parse(const char* bytes, size_t length);
  // Makes the message empty (capacity kept).
  void Clear();

  // The message as a reference::Message when it is one (every IEsbMessage this
  // host hands out is); null for null.
  static Message* From(IEsbMessage* m) { return static_cast<Message*>(m); }

 private:
  friend class Item;
  friend class MessagePool;
  struct Chunk {
    Item items[kInlineItems];
    Chunk* next = nullptr;
  };
  Item* Slot(int32_t i) const;
  Item* NewItem(int32_t tag);
  void Invalidate() { buffer_valid_ = false; }
  bool Serialise();
  // One record at bytes[*pos..length); advances *pos; false when malformed.
  bool ParseRecord(const char* bytes, size_t length, size_t* pos);

  Item inline_[kInlineItems];
  Chunk* overflow_ = nullptr;  // items kInlineItems.. in chunks
  int32_t count_ = 0;
  bool buffer_valid_ = false;
  std::string buffer_;
  MessagePool* pool_ = nullptr;  // null: Release deletes
};

inline bool operator==(const Message& a, const Message& b) { return a.Equals(b); }
inline bool operator!=(const Message& a, const Message& b) { return !a.Equals(b); }

// Parses |bytes| into a new stand-alone message (Release deletes it); null
// when malformed. For tests and tools; the factory's ParseMessage pools.
std::unique_ptr<Message, void (*)(Message*)> ParseStandalone(const void* bytes, int32_t length);

// The spin's clock: ticks of the time-stamp counter on x86 (reading a clock
// may be a system call, as under Wine, which is what the spin is there to
// avoid), of steady_clock elsewhere. Its rate is measured against
// steady_clock once, at the first spin of the process, not assumed.
class SpinClock {
 public:
  static uint64_t Now();
  // Ticks per microsecond, measured (at least 1).
  static uint64_t TicksPerUs();
};

// How much a spin may cost, apart from the queue and the clock so that a
// test can drive it with ticks of its own. Thread-safe (atomics).
// - A budget: spinning takes at most |per_mille| thousandths of one
//   processor over time, for all the queues that share this budget (the
//   process's, by default). It is saved up while nobody spins, at most
//   |burst_ticks|; a spin gets the smaller of its window and what is left,
//   and what it is charged is taken off (the queue charges a spin that ran
//   out in full, one that found work for what it took past the short
//   window: a wake-up saved costs about as much as the short window). Spins
//   that start together may overdraw it; the debt is paid back before the
//   next.
// - At most |long_spinners| consumers at once look past the short window.
class SpinBudget {
 public:
  SpinBudget(int64_t per_mille, int64_t burst_ticks, int32_t long_spinners);
  SpinBudget(const SpinBudget&) = delete;
  SpinBudget& operator=(const SpinBudget&) = delete;
  // The process's budget: 50 per mille (5 % of one processor), 200 us saved
  // up at most, one long spinner.
  static SpinBudget& Process();
  static constexpr int64_t kProcessPerMille = 50;
  static constexpr int64_t kProcessBurstUs = 200;

  // Ticks the caller may spin from |now| on, at most |wanted|; 0: sleep at once.
  int64_t Grant(uint64_t now, int64_t wanted);
  // Takes |spent| ticks off the budget.
  void Charge(int64_t spent);
  // True when the caller may look past the short window; it calls
  // LeaveLong when it stops.
  bool EnterLong();
  void LeaveLong() { long_spinners_.fetch_sub(1, std::memory_order_relaxed); }

  int64_t SpentTicks() const { return spent_.load(std::memory_order_relaxed); }
  int32_t LongSpinners() const { return long_spinners_.load(std::memory_order_relaxed); }

 private:
  const int64_t per_mille_;
  const int64_t burst_;
  const int32_t max_long_;
  std::atomic<int64_t> credit_;
  std::atomic<uint64_t> last_refill_{0};
  std::atomic<int64_t> spent_{0};
  std::atomic<int32_t> long_spinners_{0};
};

// Whether a queue's spins pay: a spin pays when it finds work. After one
// that ran out, the next 1, 3, 7, ... (at most kMaxSkipped) chances to spin
// are skipped, doubling with each further miss; a spin that finds work
// makes the next chance spin again. Only a hint: relaxed atomics.
class SpinPace {
 public:
  static constexpr int32_t kMaxSkipped = 63;
  // True when this chance spins (false: skipped, counted).
  bool ShouldSpin();
  void Found();
  void RanOut();
  int32_t Skipping() const { return skip_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> skip_{0};
  std::atomic<int32_t> misses_{0};
};

// A bounded FIFO queue of messages.
//
// A ring buffer sized by SetMaxLength (default kDefaultQueueLength), so an
// accepted Push allocates nothing. Null pushes are counted apart from the
// ring, are always accepted and take precedence: the next Pop (waiting or
// future) returns null for each null push, before any queued message.
// Thread-safe: one lock per queue; GetLength is a lock-free atomic read.
// Messages still queued when the queue is destroyed are released.
//
// The hand-off costs no system call while nobody sleeps:
// - a Push signals only when a Pop really sleeps in the queue's condition
//   (Sleepers() > 0), and signals after it has let go of the lock, so that
//   the woken thread does not block on the lock at once;
// - a waiting Pop whose previous Pop on this queue returned a message may
//   look at the queue without its lock for a while before it goes to sleep,
//   so that a consumer under sustained load finds the next piece of work
//   without being woken. The process it serves pays for that look, so it is
//   kept to what pays: at most kSpinAfterWorkUs of looking, then up to
//   kSpinWindowUs giving the processor to any ready thread between looks
//   (one consumer at a time, SpinBudget); all spins together within the
//   budget (SpinBudget::Process()); and a queue whose spins run out spins
//   ever more rarely (SpinPace). A Pop after a time-out or a null does not
//   spin, so an idle consumer costs only its timed waits; work that comes
//   one request at a time, slower than the window, is woken for.
class Queue final : public IEsbQueue {
 public:
  static constexpr int32_t kDefaultQueueLength = 1024;
  // How long a consumer that has just had work looks at the queue before
  // it sleeps (us): only looking, then giving the processor up between looks.
  static constexpr int32_t kSpinAfterWorkUs = 20;
  static constexpr int32_t kSpinWindowUs = 50;
  Queue();
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Resizes the ring to |length| (> 0); -1 for length <= 0 or when more
  // messages are queued than |length|.
  int32_t SetMaxLength(int32_t length) override;
  int32_t Push(IEsbMessage* message, void* from, int32_t flags) override;
  // |timeout_ms| 0 does not wait (nor spin); a negative value waits without
  // limit. The time-out counts from the first wait, after the spin.
  IEsbMessage* Pop(int32_t timeout_ms, int32_t reserved1, int32_t reserved2) override;
  int32_t GetLength() override { return length_.load(std::memory_order_acquire); }

  int32_t MaxLength();
  int32_t PendingNulls();
  // Refused pushes, counted for tests.
  int64_t Refusals() const { return refusals_.load(); }
  // Threads inside Pop now: with no wake-up pending, 0 tells that the
  // threads that take from this queue have stopped taking.
  int32_t InPop() const { return in_pop_.load(); }
  // Threads asleep in Pop now (not those spinning): a Push wakes one of them.
  int32_t Sleepers() const { return sleepers_.load(std::memory_order_acquire); }
  // Pushes that had a sleeper to wake, for tests and benchmarks.
  int64_t Wakes() const { return wakes_.load(); }
  // The budget this queue's spins draw from (the process's by default); for
  // tests, set before the queue is used.
  void SetSpinBudget(SpinBudget* budget) { budget_ = budget; }
  const SpinPace& pace() const { return pace_; }

 private:
  // True when a Pop would take something (a message or a null).
  bool Ready() const {
    return length_.load(std::memory_order_acquire) > 0 || nulls_ready_.load(std::memory_order_acquire) > 0;
  }
  // Spins until Ready() or the budget's grant runs out, at most
  // kSpinWindowUs; records in pace_ whether it found work.
  void SpinAfterWork();
  PLEXA2::CLock lock_;
  PLEXA2::CCondition nonempty_;
  std::atomic<int32_t> in_pop_{0};  // counted outside the lock, read by InPop
  std::vector<IEsbMessage*> ring_ GUARDED_BY(lock_);
  size_t head_ GUARDED_BY(lock_) = 0;
  int32_t nulls_ GUARDED_BY(lock_) = 0;
  std::atomic<int32_t> sleepers_{0};     // written under lock_
  std::atomic<int32_t> nulls_ready_{0};  // nulls_, written under lock_, read by the spin
  std::atomic<int32_t> length_{0};       // written under lock_
  std::atomic<bool> had_work_{false};    // the latest Pop returned a message
  SpinBudget* budget_ = nullptr;  // null: the process's
  SpinPace pace_;
  std::atomic<int64_t> refusals_{0};
  std::atomic<int64_t> wakes_{0};
};

// The message factory ("com.korvane.plexa.esbmessagefactory").
//
// Messages come from a pool and go back to it on Release; the pool outlives
// the factory while messages are out. Queues are owned by the factory and
// freed in its destructor (REQUIRES: nobody uses them any more then).
// IKnown: QueryInterface answers kMessageFactory; AddRef/Release are counted
// and never delete. Thread-safe.
class MessageFactory final : public IEsbMessageFactory {
 public:
  MessageFactory();
  ~MessageFactory();
  MessageFactory(const MessageFactory&) = delete;
  MessageFactory& operator=(const MessageFactory&) = delete;

  // IKnown.
  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  // IEsbMessageFactory.
  IEsbQueue* CreateQueue() override;
  IEsbMessage* CreateMessage() override;
  IEsbMessage* ParseMessage(const void* bytes, int32_t length) override;

  // Typed forms of the above.
  Message* NewMessage();
  Queue* NewQueue();

  // Fault injection for tests. CreateQueue returns null once |limit| queues
  // have been made (-1: no limit, the default); CreateMessage (and
  // ParseMessage) return null once |limit| messages have been made through
  // this factory in total (-1: no limit).
  void SetQueueLimit(int32_t limit) { queue_limit_ = limit; }
  void SetMessageLimit(int32_t limit) { message_limit_ = limit; }

  // Counters for tests.
  int32_t RefCount() const { return refs_.load(); }
  int64_t CreateQueueCalls() const { return create_queue_calls_.load(); }
  int64_t CreateMessageCalls() const { return create_message_calls_.load(); }
  int64_t ParseFailures() const { return parse_failures_.load(); }
  int32_t QueuesCreated();
  // Messages made by this factory and not yet released.
  int64_t LiveMessages() const;
  // The queues made so far, in order (owned by the factory).
  std::vector<Queue*> Queues();

 private:
  Message* Take();  // honours the message limit
  MessagePool* pool_;  // made by the constructor; the pool locks for itself
  PLEXA2::CLock queues_lock_;
  std::vector<std::unique_ptr<Queue>> queues_ GUARDED_BY(queues_lock_);
  // Counters and test limits: atomics, each read alone.
  std::atomic<int32_t> refs_{0};
  std::atomic<int32_t> queue_limit_{-1};
  std::atomic<int32_t> message_limit_{-1};
  std::atomic<int64_t> messages_made_{0};
  std::atomic<int64_t> create_queue_calls_{0};
  std::atomic<int64_t> create_message_calls_{0};
  std::atomic<int64_t> parse_failures_{0};
};

}  // namespace reference
}  // namespace plexa

#endif  // PLEXA_FRAMEWORK_REFERENCE_MESSAGE_H_
