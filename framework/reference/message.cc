// Messages, items, queues and the message factory of the reference framework.
#include "framework/reference/message.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <immintrin.h>
#ifdef _MSC_VER
#include <intrin.h>
#else
#include <x86intrin.h>
#endif
#endif

#include "framework/reference/text_util.h"
#include "framework/iknown.h"

namespace plexa {
namespace reference {
namespace {

// One step of a spin: tells the processor that this is a spin loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// The spin's clock: the time-stamp counter on x86, whose rate is measured
// below; steady_clock's nanoseconds elsewhere.
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
inline uint64_t RawSpinTicks() { return __rdtsc(); }
constexpr bool kSpinTicksAreNanoseconds = false;
#else
inline uint64_t RawSpinTicks() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
constexpr bool kSpinTicksAreNanoseconds = true;
#endif

// Counts the spin clock's ticks over 200 us of steady_clock. A preemption in
// the middle only lengthens the measure: both clocks go on in real time.
uint64_t MeasureTicksPerUs() {
  if (kSpinTicksAreNanoseconds) return 1000;
  using Steady = std::chrono::steady_clock;
  const Steady::time_point t0 = Steady::now();
  const uint64_t c0 = RawSpinTicks();
  Steady::time_point t1 = t0;
  while (t1 - t0 < std::chrono::microseconds(200)) t1 = Steady::now();
  const uint64_t c1 = RawSpinTicks();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  const uint64_t per_us = ns > 0 ? (c1 - c0) * 1000 / static_cast<uint64_t>(ns) : 0;
  return std::max<uint64_t>(per_us, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// MessagePool: recycles messages. Holds one reference for the factory and one
// per message that is out; deletes itself when the last goes.
//
// The idle messages live in shards, each under its own lock: a thread puts
// a released message into its own shard, and takes from its own first, then
// from the others in turn. So threads that create and threads that release
// (a bus thread and workers, a pipe thread and a local thread) meet on a
// lock only when one takes from the other's shard, and never all on one.

class MessagePool {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kMaxFreePerShard = 64;
  MessagePool() {
    for (Shard& sh : shards_) sh.free.reserve(kMaxFreePerShard);
  }

  Message* Get() {
    Message* m = nullptr;
    const size_t mine = MyShard();
    Shard& own = shards_[mine];
    if (own.idle.load(std::memory_order_relaxed) > 0) {
      PLEXA2::CLockGuard guard(own.lock);
      m = TakeOne(own);
    }
    // A thread that creates more than it releases takes a batch from
    // another shard at once, so that it visits other shards rarely.
    Message* batch[kStealBatch];
    size_t stolen = 0;
    for (size_t k = 1; k < kShards && m == nullptr; ++k) {
      Shard& sh = shards_[(mine + k) % kShards];
      // A look without the lock: an empty shard is passed over cheaply.
      if (sh.idle.load(std::memory_order_relaxed) == 0) continue;
      PLEXA2::CLockGuard guard(sh.lock);
      m = TakeOne(sh);
      while (m != nullptr && stolen < kStealBatch && !sh.free.empty()) batch[stolen++] = TakeOne(sh);
    }
    if (stolen > 0) {
      PLEXA2::CLockGuard guard(own.lock);
      for (size_t i = 0; i < stolen; ++i) {
        if (own.free.size() < kMaxFreePerShard && !closed_.load(std::memory_order_acquire)) {
          own.free.push_back(batch[i]);
        } else {  // idle messages hold no reference of the pool
          batch[i]->pool_ = nullptr;
          delete batch[i];
        }
      }
      own.idle.store(own.free.size(), std::memory_order_relaxed);
    }
    if (m == nullptr) m = new (std::nothrow) Message();
    if (m == nullptr) return nullptr;
    m->pool_ = this;
    refs_.fetch_add(1);
    return m;
  }

  void Put(Message* m) {
    m->Clear();
    bool kept = false;
    {
      Shard& sh = shards_[MyShard()];
      PLEXA2::CLockGuard guard(sh.lock);
      // Close sets the flag before it empties the shards under their locks:
      // a message kept here before that is freed by Close.
      if (!closed_.load(std::memory_order_acquire) && sh.free.size() < kMaxFreePerShard) {
        sh.free.push_back(m);
        sh.idle.store(sh.free.size(), std::memory_order_relaxed);
        kept = true;
      }
    }
    if (!kept) {
      m->pool_ = nullptr;
      delete m;
    }
    Unref();
  }

  // The factory goes away: free the idle messages and drop its reference.
  void Close() {
    closed_.store(true, std::memory_order_release);
    for (Shard& sh : shards_) {
      std::vector<Message*> idle;
      {
        PLEXA2::CLockGuard guard(sh.lock);
        idle.swap(sh.free);
        sh.idle.store(0, std::memory_order_relaxed);
      }
      for (Message* m : idle) {
        m->pool_ = nullptr;
        delete m;
      }
    }
    Unref();
  }

  // Messages out; while the factory lives, one reference is its own.
  int64_t Live() const { return refs_.load() - 1; }

 private:
  static constexpr size_t kStealBatch = 16;
  struct alignas(64) Shard {
    PLEXA2::CLock lock;
    std::vector<Message*> free GUARDED_BY(lock);
    std::atomic<size_t> idle{0};   // free.size(), written under lock, read without it
  };
  // The last idle message of |sh| or null.
  static Message* TakeOne(Shard& sh) REQUIRES(sh.lock) {
    if (sh.free.empty()) return nullptr;
    Message* m = sh.free.back();
    sh.free.pop_back();
    sh.idle.store(sh.free.size(), std::memory_order_relaxed);
    return m;
  }
  // Each thread keeps to one shard.
  static size_t MyShard() {
    static std::atomic<size_t> next{0};
    thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return mine;
  }
  void Unref() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  Shard shards_[kShards];
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> refs_{1};
};

// ---------------------------------------------------------------------------
// Item

const std::string* Item::Find(int32_t index) const {
  if (index == 0) return has0_ ? &v0_ : nullptr;
  for (const Extra& e : extra_) {
    if (e.index == index) return &e.text;
    if (e.index > index) break;
  }
  return nullptr;
}

const char* Item::GetString(int32_t index) {
  const std::string* s = Find(index);
  return s ? s->c_str() : nullptr;
}

int32_t Item::GetInt(int32_t index) {
  const std::string* s = Find(index);
  if (s == nullptr) return 0;
  int32_t v = 0;
  return ParseInt32(s->data(), s->size(), &v) ? v : 0;
}

const void* Item::GetRawData(int32_t* length, int32_t index) {
  if (!has_raw_) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = static_cast<int32_t>(raw_.size());
  return raw_.data();
}

bool Item::HasValue(int32_t index) {
  if (index == 0 && has_raw_) return true;
  return Find(index) != nullptr;
}

bool Item::SetText(int32_t index, const char* text, size_t length) {
  if (index < 0 || index > kMaxIndex) return false;
  if (owner_) owner_->Invalidate();
  if (index == 0) {
    v0_.assign(text, length);
    has0_ = true;
    return true;
  }
  auto it = extra_.begin();
  while (it != extra_.end() && it->index < index) ++it;
  if (it != extra_.end() && it->index == index) {
    it->text.assign(text, length);
  } else {
    Extra e;
    e.index = index;
    e.text.assign(text, length);
    extra_.insert(it, std::move(e));
  }
  return true;
}

int32_t Item::SetString(const char* text, int32_t index) {
  if (text == nullptr) return -1;
  try {
    return SetText(index, text, std::strlen(text)) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int32_t Item::SetInt(int32_t value, int32_t index) {
  char text[12];
  const size_t n = FormatInt32(value, text);
  try {
    return SetText(index, text, n) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int32_t Item::SetRawData(const void* bytes, int32_t length) {
  if (length < 0 || length > kMaxRawLength) return -1;
  if (bytes == nullptr && length > 0) return -1;
  if (owner_) owner_->Invalidate();
  try {
    raw_.assign(static_cast<const char*>(bytes ? bytes : ""), static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  has_raw_ = true;
  return 0;
}

std::vector<int32_t> Item::Indexes() const {
  std::vector<int32_t> out;
  if (has0_) out.push_back(0);
  for (const Extra& e : extra_) out.push_back(e.index);
  return out;
}

bool Item::Equals(const Item& o) const {
  if (tag_ != o.tag_ || has0_ != o.has0_ || has_raw_ != o.has_raw_) return false;
  if (has0_ && v0_ != o.v0_) return false;
  if (has_raw_ && raw_ != o.raw_) return false;
  if (extra_.size() != o.extra_.size()) return false;
  for (size_t i = 0; i < extra_.size(); ++i) {
    if (extra_[i].index != o.extra_[i].index || extra_[i].text != o.extra_[i].text) return false;
  }
  return true;
}

void Item::Clear() {
  constexpr size_t kKeep = 64 * 1024;
  tag_ = -1;
  has0_ = false;
  has_raw_ = false;
  v0_.clear();
  extra_.clear();
  if (raw_.capacity() > kKeep) std::string().swap(raw_);
  raw_.clear();
}

// ---------------------------------------------------------------------------
// Message

Message::Message() {
  for (Item& item : inline_) item.owner_ = this;
}

Message::~Message() {
  Chunk* c = overflow_;
  while (c) {
    Chunk* next = c->next;
    delete c;
    c = next;
  }
}

void Message::Release() {
  if (pool_) {
    pool_->Put(this);
  } else {
    delete this;
  }
}

void Message::Clear() {
  const int32_t n = std::min(count_, kInlineItems);
  for (int32_t i = 0; i < n; ++i) inline_[i].Clear();
  Chunk* c = overflow_;
  overflow_ = nullptr;
  while (c) {
    Chunk* next = c->next;
    delete c;
    c = next;
  }
  count_ = 0;
  buffer_valid_ = false;
  if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
  buffer_.clear();
}

Item* Message::Slot(int32_t i) const {
  if (i < kInlineItems) return const_cast<Item*>(&inline_[i]);
  i -= kInlineItems;
  Chunk* c = overflow_;
  while (i >= kInlineItems) {
    c = c->next;
    i -= kInlineItems;
  }
  return &c->items[i];
}

Item* Message::FindItem(int32_t tag) const {
  const int32_t n = std::min(count_, kInlineItems);
  for (int32_t i = 0; i < n; ++i) {
    if (inline_[i].tag_ == tag) return const_cast<Item*>(&inline_[i]);
  }
  int32_t left = count_ - n;
  for (Chunk* c = overflow_; c != nullptr && left > 0; c = c->next) {
    const int32_t m = std::min(left, kInlineItems);
    for (int32_t i = 0; i < m; ++i) {
      if (c->items[i].tag_ == tag) return &c->items[i];
    }
    left -= m;
  }
  return nullptr;
}

Item* Message::NewItem(int32_t tag) {
  const int32_t i = count_;
  if (i >= kInlineItems && (i - kInlineItems) % kInlineItems == 0) {
    Chunk* chunk = new Chunk();
    for (Item& item : chunk->items) item.owner_ = this;
    Chunk** link = &overflow_;
    while (*link) link = &(*link)->next;
    *link = chunk;
  }
  ++count_;
  Item* item = Slot(i);
  item->tag_ = tag;
  return item;
}

IEsbItem* Message::GetItem(int32_t tag) {
  if (tag < 0) return nullptr;
  Item* item = FindItem(tag);
  if (item != nullptr) return item;
  try {
    return NewItem(tag);
  } catch (const std::bad_alloc&) {
    return nullptr;  // only past kInlineItems items, when memory runs out
  }
}

int32_t Message::Prepare(int32_t a, int32_t b) {
  IEsbItem* one = GetItem(1);
  IEsbItem* two = GetItem(2);
  if (one == nullptr || two == nullptr) return -1;
  return one->SetInt(a, 0) == 0 && two->SetInt(b, 0) == 0 ? 0 : -1;
}

int32_t Message::ChangeToAnswer() {
  IEsbItem* direction = GetItem(esb_tag::kDirection);
  return direction ? direction->SetInt(2, 0) : -1;
}

int32_t Message::IntAt(int32_t tag, int32_t index) const {
  Item* item = FindItem(tag);
  return item ? item->GetInt(index) : 0;
}

const char* Message::TextAt(int32_t tag, int32_t index) const {
  Item* item = FindItem(tag);
  return item ? item->GetString(index) : nullptr;
}

bool Message::HasValueAt(int32_t tag, int32_t index) const {
  Item* item = FindItem(tag);
  return item ? item->HasValue(index) : false;
}

std::vector<const Item*> Message::Items() const {
  std::vector<const Item*> out;
  for (int32_t i = 0; i < count_; ++i) {
    const Item* item = Slot(i);
    if (!item->empty()) out.push_back(item);
  }
  std::sort(out.begin(), out.end(),
            [](const Item* x, const Item* y) { return x->tag() < y->tag(); });
  return out;
}

bool Message::Equals(const Message& other) const {
  const std::vector<const Item*> a = Items();
  const std::vector<const Item*> b = other.Items();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->Equals(*b[i])) return false;
  }
  return true;
}

namespace {

void AppendEscaped(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void AppendInt(std::string& out, int32_t v) {
  char text[12];
  out.append(text, FormatInt32(v, text));
}

}  // namespace

std::string Message::Describe() const {
  std::string out = "{";
  bool first = true;
  for (const Item* item : Items()) {
    for (int32_t index : item->Indexes()) {
      if (!first) out += ' ';
      first = false;
      AppendInt(out, item->tag());
      if (index != 0) {
        out += '.';
        AppendInt(out, index);
      }
      out += "=\"";
      AppendEscaped(out, *item->Find(index));
      out += '"';
    }
    if (item->has_raw()) {
      if (!first) out += ' ';
      first = false;
      AppendInt(out, item->tag());
      out += ':';
      AppendInt(out, static_cast<int32_t>(item->raw().size()));
      out += "=\"";
      AppendEscaped(out, item->raw());
      out += '"';
    }
  }
  out += '}';
  return out;
}

bool Message::Serialise() {
  // Non-empty items in ascending tag order, without allocating for the
  // common small message.
  Item* small[kInlineItems];
  std::vector<Item*> large;
  Item** order = small;
  int32_t n = 0;
  if (count_ > kInlineItems) {
    large.reserve(static_cast<size_t>(count_));
    order = nullptr;
  }
  for (int32_t i = 0; i < count_; ++i) {
    Item* item = Slot(i);
    if (item->empty()) continue;
    if (order) {
      small[n++] = item;
    } else {
      large.push_back(item);
    }
  }
  if (!order) {
    order = large.data();
    n = static_cast<int32_t>(large.size());
  }
  std::sort(order, order + n, [](const Item* x, const Item* y) { return x->tag_ < y->tag_; });

  buffer_.clear();
  char num[12];
  for (int32_t k = 0; k < n; ++k) {
    const Item* item = order[k];
    const size_t tag_len = FormatInt32(item->tag_, num);
    if (item->has0_) {
      buffer_.append(num, tag_len);
      buffer_ += '=';
      buffer_ += item->v0_;
      buffer_ += '\0';
    }
    for (const Item::Extra& e : item->extra_) {
      buffer_.append(num, tag_len);
      buffer_ += '.';
      char idx[12];
      buffer_.append(idx, FormatInt32(e.index, idx));
      buffer_ += '=';
      buffer_ += e.text;
      buffer_ += '\0';
    }
    if (item->has_raw_) {
      buffer_.append(num, tag_len);
      buffer_ += ':';
      char len[12];
      buffer_.append(len, FormatInt32(static_cast<int32_t>(item->raw_.size()), len));
      buffer_ += '=';
      buffer_ += item->raw_;
      buffer_ += '\0';
    }
  }
  buffer_valid_ = true;
  return true;
}

const char* Message::GetBuffer(int32_t* length) {
  if (!buffer_valid_) {
    try {
      Serialise();
    } catch (const std::bad_alloc&) {
      buffer_valid_ = false;
      if (length) *length = 0;
      return nullptr;
    }
  }
  // 16 MiB per raw block and 1024 indexes keep ordinary messages far from
  // the int32 limit; one that passes it cannot be described by |length|.
  if (buffer_.size() > static_cast<size_t>(INT32_MAX)) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = static_cast<int32_t>(buffer_.size());
  return buffer_.c_str();
}

namespace {

// Reads a canonical non-negative decimal (no sign, no leading zero unless it
// is "0") at bytes[*pos..end) not above |limit|; advances *pos.
bool ReadNumber(const char* bytes, size_t end, size_t* pos, int64_t limit, int64_t* out) {
  size_t p = *pos;
  const size_t start = p;
  int64_t v = 0;
  while (p < end && bytes[p] >= '0' && bytes[p] <= '9') {
    v = v * 10 + (bytes[p] - '0');
    if (v > limit) return false;
    ++p;
  }
  if (p == start) return false;
  if (bytes[start] == '0' && p - start > 1) return false;
  *pos = p;
  *out = v;
  return true;
}

}  // namespace

bool Message::ParseRecord(const char* bytes, size_t length, size_t* pos) {
  size_t p = *pos;
  int64_t tag = 0;
  if (!ReadNumber(bytes, length, &p, INT32_MAX, &tag) || p >= length) return false;
  const char kind = bytes[p++];
  int64_t number = 0;
  if (kind == '.' || kind == ':') {
    const int64_t limit = kind == '.' ? kMaxIndex : kMaxRawLength;
    if (!ReadNumber(bytes, length, &p, limit, &number) || p >= length) return false;
    if (kind == '.' && number == 0) return false;  // index 0 is written "<tag>="
    if (bytes[p++] != '=') return false;
  } else if (kind != '=') {
    return false;
  }
  Item* item = static_cast<Item*>(GetItem(static_cast<int32_t>(tag)));
  if (item == nullptr) return false;
  if (kind == ':') {
    const size_t n = static_cast<size_t>(number);
    if (item->has_raw_ || length - p < n + 1 || bytes[p + n] != '\0') return false;
    if (item->SetRawData(bytes + p, static_cast<int32_t>(n)) != 0) return false;
    p += n + 1;
  } else {
    const int32_t index = static_cast<int32_t>(number);
    const void* nul = std::memchr(bytes + p, '\0', length - p);
    if (nul == nullptr || item->Find(index) != nullptr) return false;
    const size_t n = static_cast<size_t>(static_cast<const char*>(nul) - (bytes + p));
    item->SetText(index, bytes + p, n);
    p += n + 1;
  }
  *pos = p;
  return true;
}

bool Message::Parse(const char* bytes, size_t length) {
  Clear();
  size_t p = 0;
  try {
    while (p < length) {
      if (!ParseRecord(bytes, length, &p)) {
        Clear();
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    Clear();
    return false;
  }
  return true;
}

std::unique_ptr<Message, void (*)(Message*)> ParseStandalone(const void* bytes, int32_t length) {
  auto release = [](Message* m) { m->Release(); };
  std::unique_ptr<Message, void (*)(Message*)> out(nullptr, release);
  if (bytes == nullptr || length < 0) return out;
  Message* m = new (std::nothrow) Message();
  if (m == nullptr) return out;
  if (!m->Parse(static_cast<const char*>(bytes), static_cast<size_t>(length))) {
    m->Release();
    return out;
  }
  out.reset(m);
  return out;
}

// ---------------------------------------------------------------------------
// The spin's clock, budget and pace

uint64_t SpinClock::Now() { return RawSpinTicks(); }

uint64_t SpinClock::TicksPerUs() {
  static const uint64_t per_us = MeasureTicksPerUs();
  return per_us;
}

SpinBudget::SpinBudget(int64_t per_mille, int64_t burst_ticks, int32_t long_spinners)
    : per_mille_(std::max<int64_t>(per_mille, 0)),
      burst_(std::max<int64_t>(burst_ticks, 0)),
      max_long_(long_spinners),
      credit_(burst_) {}

static_assert(std::is_trivially_destructible<SpinBudget>::value, "the process's budget is never torn down");

SpinBudget& SpinBudget::Process() {
  // Trivially destructible (atomics only), so it outlives any queue that
  // spins while the process exits; and made without the heap, so that the
  // first queue of a process allocates no more than the next.
  static SpinBudget budget(kProcessPerMille, kProcessBurstUs * static_cast<int64_t>(SpinClock::TicksPerUs()), 1);
  return budget;
}

int64_t SpinBudget::Grant(uint64_t now, int64_t wanted) {
  uint64_t last = last_refill_.load(std::memory_order_relaxed);
  // One caller takes the time since the last refill (clocks of other
  // processors may lag a little: an earlier |now| refills nothing).
  if (now > last && last_refill_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const uint64_t elapsed = now - last;
    const uint64_t full = per_mille_ > 0 ? static_cast<uint64_t>(burst_) * 1000 / static_cast<uint64_t>(per_mille_) : 0;
    const int64_t earned = per_mille_ == 0 ? 0
                           : elapsed >= full ? burst_
                                             : static_cast<int64_t>(elapsed * static_cast<uint64_t>(per_mille_) / 1000);
    int64_t credit = credit_.fetch_add(earned, std::memory_order_relaxed) + earned;
    while (credit > burst_ && !credit_.compare_exchange_weak(credit, burst_, std::memory_order_relaxed)) {
    }
  }
  const int64_t credit = credit_.load(std::memory_order_relaxed);
  if (credit <= 0 || wanted <= 0) return 0;
  return std::min(credit, wanted);
}

void SpinBudget::Charge(int64_t spent) {
  if (spent <= 0) return;
  credit_.fetch_sub(spent, std::memory_order_relaxed);
  spent_.fetch_add(spent, std::memory_order_relaxed);
}

bool SpinBudget::EnterLong() {
  if (long_spinners_.fetch_add(1, std::memory_order_relaxed) >= max_long_) {
    long_spinners_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool SpinPace::ShouldSpin() {
  if (skip_.load(std::memory_order_relaxed) <= 0) return true;
  skip_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void SpinPace::Found() { misses_.store(0, std::memory_order_relaxed); }

void SpinPace::RanOut() {
  const int32_t misses = std::min(misses_.load(std::memory_order_relaxed) + 1, 6);
  misses_.store(misses, std::memory_order_relaxed);
  skip_.store(std::min((1 << misses) - 1, kMaxSkipped), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Queue

// The spin clock is measured (200 us) and the process's budget made at the
// first spin, not with the first queue: a process whose queues never spin
// (a tool) pays nothing for them.
Queue::Queue() { ring_.assign(kDefaultQueueLength, nullptr); }

Queue::~Queue() {
  const int32_t n = length_.load();
  for (int32_t i = 0; i < n; ++i) {
    IEsbMessage* m = ring_[(head_ + static_cast<size_t>(i)) % ring_.size()];
    if (m) m->Release();
  }
}

int32_t Queue::SetMaxLength(int32_t length) {
  if (length <= 0) return -1;
  std::vector<IEsbMessage*> fresh;
  try {
    fresh.assign(static_cast<size_t>(length), nullptr);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  PLEXA2::CLockGuard guard(lock_);
  const int32_t n = length_.load(std::memory_order_relaxed);
  if (n > length) return -1;
  for (int32_t i = 0; i < n; ++i) fresh[static_cast<size_t>(i)] = ring_[(head_ + static_cast<size_t>(i)) % ring_.size()];
  ring_.swap(fresh);
  head_ = 0;
  return 0;
}

int32_t Queue::MaxLength() {
  PLEXA2::CLockGuard guard(lock_);
  return static_cast<int32_t>(ring_.size());
}

int32_t Queue::PendingNulls() {
  PLEXA2::CLockGuard guard(lock_);
  return nulls_;
}

int32_t Queue::Push(IEsbMessage* message, void* from, int32_t flags) {
  bool wake = false;
  {
    PLEXA2::CLockGuard guard(lock_);
    if (message == nullptr) {
      ++nulls_;
      nulls_ready_.store(nulls_, std::memory_order_release);
    } else {
      const int32_t n = length_.load(std::memory_order_relaxed);
      if (static_cast<size_t>(n) >= ring_.size()) {
        refusals_.fetch_add(1, std::memory_order_relaxed);
        return -1;
      }
      ring_[(head_ + static_cast<size_t>(n)) % ring_.size()] = message;
      length_.store(n + 1, std::memory_order_release);
    }
    wake = sleepers_.load(std::memory_order_relaxed) > 0;
  }
  // A sleeper is counted under the lock before it waits, and the condition
  // keeps a notification for a thread that is in its wait: signalling after
  // the lock is let go loses no wake-up, and the woken thread finds the lock
  // free.
  if (wake) {
    wakes_.fetch_add(1, std::memory_order_relaxed);
    nonempty_.NotifyOne();
  }
  return 0;
}

void Queue::SpinAfterWork() {
  SpinBudget* const budget = budget_ != nullptr ? budget_ : &SpinBudget::Process();
  const uint64_t per_us = SpinClock::TicksPerUs();
  const uint64_t start = SpinClock::Now();
  const int64_t granted = budget->Grant(start, static_cast<int64_t>(kSpinWindowUs * per_us));
  if (granted <= 0) return;
  const uint64_t end = start + static_cast<uint64_t>(granted);
  const uint64_t short_end = std::min(end, start + kSpinAfterWorkUs * per_us);
  bool long_spin = false;
  bool found = false;
  for (;;) {
    for (int i = 0; i < 32 && !Ready(); ++i) CpuRelax();
    if (Ready()) {
      found = true;
      break;
    }
    const uint64_t now = SpinClock::Now();
    if (now >= end) break;
    if (now >= short_end) {
      if (!long_spin) {
        if (!budget->EnterLong()) break;
        long_spin = true;
      }
      // The processor stays awake, but a thread that is ready to run (the
      // producer, on a machine with few processors) has it.
      std::this_thread::yield();
    }
  }
  if (long_spin) budget->LeaveLong();
  // A look that finds work within the short window costs no more than the
  // wake-up it saves (a system call on each side and a context switch):
  // only the rest is charged.
  const int64_t spent = static_cast<int64_t>(SpinClock::Now() - start);
  if (found) {
    budget->Charge(spent - static_cast<int64_t>(kSpinAfterWorkUs * per_us));
    pace_.Found();
  } else {
    budget->Charge(spent);
    pace_.RanOut();
  }
}

IEsbMessage* Queue::Pop(int32_t timeout_ms, int32_t reserved1, int32_t reserved2) {
  // Counted before the lock is taken and until the caller has the result.
  struct InPop {
    std::atomic<int32_t>& n;
    explicit InPop(std::atomic<int32_t>& count) : n(count) { n.fetch_add(1); }
    ~InPop() { n.fetch_sub(1); }
  } in_pop(in_pop_);
  const bool forever = timeout_ms < 0;
  // The tick is read only once a wait is due: a Pop that finds work reads
  // no clock.
  bool started = false;
  uint32_t start = 0;
  if (timeout_ms != 0 && had_work_.load(std::memory_order_relaxed) && !Ready() && pace_.ShouldSpin()) {
    SpinAfterWork();
  }
  IEsbMessage* taken = nullptr;
  bool pass_on = false;
  {
    PLEXA2::CLockGuard guard(lock_);
    for (;;) {
      bool got = false;
      if (nulls_ > 0) {
        --nulls_;
        nulls_ready_.store(nulls_, std::memory_order_release);
        got = true;
      } else {
        const int32_t n = length_.load(std::memory_order_relaxed);
        if (n > 0) {
          taken = ring_[head_];
          ring_[head_] = nullptr;
          head_ = (head_ + 1) % ring_.size();
          length_.store(n - 1, std::memory_order_release);
          got = true;
        }
      }
      if (got) {
        // A notification may have gone to a waiter that had not yet left
        // its wait; pass the wake-up on while work remains.
        pass_on = sleepers_.load(std::memory_order_relaxed) > 0 &&
                  (nulls_ > 0 || length_.load(std::memory_order_relaxed) > 0);
        break;
      }
      uint32_t wait_ms = PLEXA2::kInfinite;
      if (!forever) {
        uint32_t elapsed = 0;
        if (started) {
          elapsed = PLEXA2::GetTimeSinceStart() - start;
        } else {
          start = PLEXA2::GetTimeSinceStart();
          started = true;
        }
        if (elapsed >= static_cast<uint32_t>(timeout_ms)) break;
        wait_ms = static_cast<uint32_t>(timeout_ms) - elapsed;
      }
      sleepers_.fetch_add(1, std::memory_order_relaxed);
      nonempty_.Wait(lock_, wait_ms);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // Only a message counts as work: after a time-out or a null the next Pop
  // sleeps at once.
  had_work_.store(taken != nullptr, std::memory_order_relaxed);
  if (pass_on) nonempty_.NotifyOne();
  return taken;
}

// ---------------------------------------------------------------------------
// MessageFactory

MessageFactory::MessageFactory() : pool_(new MessagePool()) {}

MessageFactory::~MessageFactory() {
  {
    PLEXA2::CLockGuard guard(queues_lock_);
    queues_.clear();
  }
  pool_->Close();
}

int32_t MessageFactory::QueryInterface(const char* identifier, IKnown** out) {
  if (out == nullptr) return 0;
  if (identifier != nullptr && std::strcmp(identifier, plexa_id::kMessageFactory) == 0) {
    *out = static_cast<IKnown*>(this);
    return 1;
  }
  *out = nullptr;
  return 0;
}

Queue* MessageFactory::NewQueue() {
  create_queue_calls_.fetch_add(1);
  PLEXA2::CLockGuard guard(queues_lock_);
  const int32_t limit = queue_limit_.load();
  if (limit >= 0 && static_cast<int32_t>(queues_.size()) >= limit) return nullptr;
  try {
    queues_.push_back(std::make_unique<Queue>());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return queues_.back().get();
}

IEsbQueue* MessageFactory::CreateQueue() { return NewQueue(); }

Message* MessageFactory::Take() {
  const int32_t limit = message_limit_.load();
  if (limit >= 0) {
    if (messages_made_.fetch_add(1) >= limit) return nullptr;
  } else {
    messages_made_.fetch_add(1);
  }
  return pool_->Get();
}

Message* MessageFactory::NewMessage() {
  create_message_calls_.fetch_add(1);
  return Take();
}

IEsbMessage* MessageFactory::CreateMessage() { return NewMessage(); }

IEsbMessage* MessageFactory::ParseMessage(const void* bytes, int32_t length) {
  if (bytes == nullptr || length < 0) {
    parse_failures_.fetch_add(1);
    return nullptr;
  }
  Message* m = Take();
  if (m == nullptr) return nullptr;
  if (!m->Parse(static_cast<const char*>(bytes), static_cast<size_t>(length))) {
    parse_failures_.fetch_add(1);
    m->Release();
    return nullptr;
  }
  return m;
}

int32_t MessageFactory::QueuesCreated() {
  PLEXA2::CLockGuard guard(queues_lock_);
  return static_cast<int32_t>(queues_.size());
}

int64_t MessageFactory::LiveMessages() const { return pool_->Live(); }

std::vector<Queue*> MessageFactory::Queues() {
  PLEXA2::CLockGuard guard(queues_lock_);
  std::vector<Queue*> out;
  for (auto& q : queues_) out.push_back(q.get());
  return out;
}

}  // namespace reference
}  // namespace plexa
