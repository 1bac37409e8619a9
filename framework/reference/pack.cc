// The reference framework's packet service, writer and reader.
#include "framework/reference/pack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/reference/text_util.h"
#include "framework/iknown.h"

namespace plexa {
namespace reference {
namespace {

// Turns tables of text values into packets and back, and pools the objects that do it. A writer
// collects columns, then values, in memory; EndPack checks the version's limits, computes the
// exact size and writes the bytes in one pass. A reader checks a whole packet when opened and
// copies its text, so later lookups are plain index arithmetic. The service hands both out from
// per-thread shards, and Release returns them through Recycle. The order for a writer is
// GetPacker, AddField, values, EndPack, GetPackBuf, FreeMem, Release. Ownership of a packet buffer
// rests on handed_: a buffer listed there belongs to the caller, otherwise buf_ belongs to the
// writer.
constexpr unsigned char kMagic[4] = {'P', 'X', 'P', 'K'};
constexpr unsigned char kFlagDamaged = 0x01;
constexpr size_t kV1Header = 16;  // magic, version, flags, reserved(2), rc(4), cols(2), rows(2)
constexpr size_t kV2Header = 20;  // magic, version, flags, reserved(2), rc(4), cols(4), rows(4)
constexpr uint32_t kMaxColumns = 65535;
constexpr uint32_t kMaxRowsV2 = 1u << 24;

// Byte width of the counts and of the length before each name and value. EndPack's size sum, its
// put_len and Cursor::Len must agree on it.
size_t LenSize(int32_t version) { return version == 1 ? 2 : 4; }

// Takes the pointer by reference and moves it past what it wrote, low byte first: 0x0102 becomes
// 02 01.
void Put16(unsigned char*& p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p += 2;
}
void Put32(unsigned char*& p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
  p += 4;
}
// Assembled from single bytes, so the input needs no alignment and the host's byte order does not
// matter.
uint32_t Get16(const unsigned char* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t Get32(const unsigned char* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A bounds-checked cursor over the input.
struct Cursor {
  const unsigned char* p;
  size_t left;
  // Compares against what is left instead of advancing first, so a huge length from the packet
  // cannot form a pointer past the input. On failure the cursor stays where it was.
  bool Take(size_t n, const unsigned char** out) {
    if (left < n) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
  bool Len(int32_t version, uint32_t* out) {
    const unsigned char* q;
    if (!Take(LenSize(version), &q)) return false;
    *out = version == 1 ? Get16(q) : Get32(q);
    return true;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Packer

Packer::~Packer() {
  // buf_ may also be listed in handed_, which the next line frees; the search keeps it from being
  // freed twice.
  if (buf_ && std::find(handed_.begin(), handed_.end(), buf_) == handed_.end()) std::free(buf_);
  for (void* b : handed_) std::free(b);
  std::free(spare_);
}

// A buffer the caller still holds is only forgotten here. It stays in handed_, so a later FreeMem
// or Release can still free it.
void Packer::DropBuffer() {
  if (buf_ && std::find(handed_.begin(), handed_.end(), buf_) == handed_.end()) {
    KeepSpare(buf_, buf_size_);
  }
  buf_ = nullptr;
  len_ = 0;
}

void Packer::KeepSpare(char* buffer, size_t size) {
  // The larger buffer wins: with a spare of 4096 bytes, a returned one of 1000 is freed, while one
  // of 8192 replaces the spare.
  if (size > kKeepSpareBytes || (spare_ != nullptr && spare_size_ >= size)) {
    std::free(buffer);
    return;
  }
  std::free(spare_);
  spare_ = buffer;
  spare_size_ = size;
}

void Packer::Reset(int32_t version) {
  version_ = version;
  BeginPack();
}

// Clears the table but leaves version_ alone, and clear() keeps the capacity of the containers for
// the next packet. Reset relies on this to prepare a pooled writer.
int32_t Packer::BeginPack() {
  DropBuffer();
  columns_.clear();
  cells_.clear();
  cell_end_.clear();
  return_code_ = 0;
  ended_ = false;
  end_failed_ = false;
  damaged_ = false;
  return 0;
}

int32_t Packer::AddField(const char* name, char type, int32_t width, int32_t scale) {
  // Values are stored as one flat row-major list, so a value's row and column follow from the
  // column count. Adding a column after the first value would shift every later position.
  if (name == nullptr || ended_ || !cell_end_.empty()) return -1;
  if (type < '!' || type > '~') return -1;
  try {
    columns_.push_back(Column{name, type, width, scale});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

bool Packer::AddCell(const char* text, size_t length) {
  // The text and its end offset must grow together. If recording the offset fails, the text is cut
  // back, or the next value would begin with these leftover bytes.
  const size_t before = cells_.size();
  try {
    cells_.append(text, length);
    cell_end_.push_back(static_cast<uint32_t>(cells_.size()));
  } catch (const std::bad_alloc&) {
    cells_.resize(before);
    return false;
  }
  return true;
}

int32_t Packer::AddInt(int32_t value) {
  if (columns_.empty() || ended_) return -1;
  // Room for the longest case, "-2147483648", which is 11 characters, and a terminator.
  char text[12];
  return AddCell(text, FormatInt32(value, text)) ? 0 : -1;
}

int32_t Packer::AddStr(const char* text) {
  if (columns_.empty() || ended_) return -1;
  if (text == nullptr) text = "";
  return AddCell(text, std::strlen(text)) ? 0 : -1;
}

int32_t Packer::SetReturnCode(int32_t code) {
  if (ended_) return -1;
  return_code_ = code;
  return 0;
}

int32_t Packer::GetRowCount() {
  if (columns_.empty()) return 0;
  // Rounds up so that an unfinished last row counts: 4 values in 3 columns give (4 + 2) / 3 = 2
  // rows, the same number EndPack reaches by padding.
  return static_cast<int32_t>((cell_end_.size() + columns_.size() - 1) / columns_.size());
}

int32_t Packer::EndPack() {
  if (ended_) return end_failed_ ? -1 : 0;
  ended_ = true;
  // Failure is assumed until the packet is complete, so each early return below leaves the right
  // answer for a repeated EndPack.
  end_failed_ = true;
  const size_t ncols = columns_.size();
  // Fills the last row with empty values, because the packet stores only a row count: 4 values in
  // 3 columns become 6.
  while (ncols > 0 && cell_end_.size() % ncols != 0) {
    if (!AddCell("", 0)) return -1;
  }
  const size_t rows = ncols ? cell_end_.size() / ncols : 0;
  const size_t ls = LenSize(version_);
  // Lengths and counts must fit their fields in the chosen version; put_len narrows without
  // checking, so everything is tested before any byte is written.
  const uint64_t len_limit = version_ == 1 ? 0xFFFFu : 0xFFFFFFFFu;
  const uint64_t count_limit = version_ == 1 ? 0xFFFFu : kMaxRowsV2;
  if (ncols > kMaxColumns || ncols > count_limit || rows > count_limit) return -1;

  uint64_t size = version_ == 1 ? kV1Header : kV2Header;
  for (const Column& c : columns_) {
    if (c.name.size() > len_limit) return -1;
    // Per column: the length field, the name, one type byte, then four bytes each for width and
    // scale.
    size += ls + c.name.size() + 1 + 4 + 4;
  }
  uint32_t prev = 0;
  for (uint32_t end : cell_end_) {
    // Only end offsets are kept, so a length is the difference from the previous end: ends 3, 3, 8
    // mean lengths 3, 0, 5.
    if (end - prev > len_limit) return -1;
    prev = end;
  }
  // Must match exactly what the writing code below emits, since that code does no bounds checks.
  // In version 2, one column "id" holding "7" takes 20 + (4 + 2 + 9) + (4 + 1) = 40 bytes.
  size += ls * cell_end_.size() + cells_.size();
  // The sum is 64-bit, so it is compared before any narrowing; passing this test also means it
  // fits the int32_t len_.
  if (size > static_cast<uint64_t>(PackService::kMaxPacketBytes)) return -1;

  unsigned char* out;
  size_t out_size;
  if (spare_ != nullptr && spare_size_ >= size) {
    out = reinterpret_cast<unsigned char*>(spare_);
    out_size = spare_size_;
    // Ownership moves from spare_ to the new packet. Leaving the pointer here would let two
    // members free the same memory.
    spare_ = nullptr;
    spare_size_ = 0;
  } else {
    out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
    if (out == nullptr) return -1;
    out_size = static_cast<size_t>(size);
  }
  unsigned char* p = out;
  std::memcpy(p, kMagic, 4);
  p += 4;
  *p++ = static_cast<unsigned char>(version_);
  *p++ = damaged_ ? kFlagDamaged : 0;
  Put16(p, 0);
  Put32(p, static_cast<uint32_t>(return_code_));
  // Captures p by reference, so each call advances the same write position the surrounding code
  // uses.
  auto put_len = [&](uint64_t v) {
    if (version_ == 1) {
      Put16(p, static_cast<uint32_t>(v));
    } else {
      Put32(p, static_cast<uint32_t>(v));
    }
  };
  put_len(ncols);
  put_len(rows);
  for (const Column& c : columns_) {
    put_len(c.name.size());
    std::memcpy(p, c.name.data(), c.name.size());
    p += c.name.size();
    *p++ = static_cast<unsigned char>(c.type);
    Put32(p, static_cast<uint32_t>(c.width));
    Put32(p, static_cast<uint32_t>(c.scale));
  }
  prev = 0;
  for (uint32_t end : cell_end_) {
    put_len(end - prev);
    std::memcpy(p, cells_.data() + prev, end - prev);
    p += end - prev;
    prev = end;
  }
  buf_ = reinterpret_cast<char*>(out);
  // Records the allocated size, which exceeds the packet's when a larger spare was reused.
  // KeepSpare needs this figure to judge the buffer later.
  buf_size_ = out_size;
  len_ = static_cast<int32_t>(size);
  end_failed_ = false;
  return 0;
}

void* Packer::GetPackBuf() {
  if (buf_ == nullptr) return nullptr;
  // Asking twice returns the same pointer but lists it once, so a single FreeMem settles it.
  if (std::find(handed_.begin(), handed_.end(), buf_) == handed_.end()) {
    try {
      handed_.push_back(buf_);
    } catch (const std::bad_alloc&) {
      return nullptr;  // still the writer's; freed by BeginPack or Release
    }
  }
  return buf_;
}

int32_t Packer::GetPackLen() { return buf_ ? len_ : 0; }

void Packer::FreeMem(void* buffer) {
  auto it = std::find(handed_.begin(), handed_.end(), buffer);
  if (buffer == nullptr || it == handed_.end()) {
    service_->bad_frees_.fetch_add(1);
    return;
  }
  handed_.erase(it);
  // The current packet's buffer becomes the spare, and GetPackBuf gives null until another packet
  // is ended. Buffers from earlier packets are freed outright, as their allocated size is no
  // longer known.
  if (buffer == buf_) {
    buf_ = nullptr;
    len_ = 0;
    KeepSpare(static_cast<char*>(buffer), buf_size_);
    return;
  }
  std::free(buffer);
}

void Packer::Release() { service_->Recycle(this); }

// ---------------------------------------------------------------------------
// UnPacker

bool UnPacker::Open(const unsigned char* bytes, size_t length) {
  // A pooled reader still holds its previous packet, so the containers are emptied and the current
  // row goes back to the first.
  columns_.clear();
  text_.clear();
  cells_.clear();
  row_ = 0;
  Cursor in{bytes, length};
  const unsigned char* h;
  if (!in.Take(6, &h) || std::memcmp(h, kMagic, 4) != 0) return false;
  const int32_t version = h[4];
  if (version != 1 && version != 2) return false;
  // Unknown flag bits are refused, as are nonzero reserved bytes below.
  if ((h[5] & ~kFlagDamaged) != 0) return false;
  const unsigned char* q;
  if (!in.Take(2, &q) || Get16(q) != 0) return false;
  if (!in.Take(4, &q)) return false;
  const int32_t rc = static_cast<int32_t>(Get32(q));
  uint32_t ncols = 0, rows = 0;
  if (!in.Len(version, &ncols) || !in.Len(version, &rows)) return false;
  const size_t ls = LenSize(version);
  // Absurd counts: what they need must fit in what is left.
  if (ncols > kMaxColumns || rows > kMaxRowsV2 || (ncols == 0 && rows != 0)) return false;
  // Widened before multiplying: 65535 columns by 2^24 rows overflows 32 bits but stays under 2^40.
  const uint64_t cells = static_cast<uint64_t>(ncols) * rows;
  // Each column needs at least its length field plus 9 bytes, and each value its length field.
  // Checking this before the reserves keeps a tiny packet with large counts from causing a large
  // allocation.
  if (static_cast<uint64_t>(ncols) * (ls + 9) + cells * ls > in.left) return false;

  // Enough for all text plus one terminator per name and value, so text_ does not grow while
  // parsing.
  text_.reserve(length + ncols + static_cast<size_t>(cells));
  columns_.reserve(ncols);
  cells_.reserve(static_cast<size_t>(cells));
  auto take_text = [&](uint32_t* offset) {
    uint32_t n = 0;
    const unsigned char* s;
    if (!in.Len(version, &n) || !in.Take(n, &s)) return false;
    // Names and values are returned as C strings, so an embedded NUL would silently shorten them;
    // such a packet is refused.
    if (std::memchr(s, '\0', n) != nullptr) return false;
    *offset = static_cast<uint32_t>(text_.size());
    text_.append(reinterpret_cast<const char*>(s), n);
    text_ += '\0';
    return true;
  };
  for (uint32_t i = 0; i < ncols; ++i) {
    Column c;
    if (!take_text(&c.name)) return false;
    if (!in.Take(9, &q)) return false;
    c.type = static_cast<char>(q[0]);
    if (c.type < '!' || c.type > '~') return false;
    c.width = static_cast<int32_t>(Get32(q + 1));
    c.scale = static_cast<int32_t>(Get32(q + 5));
    columns_.push_back(c);
  }
  for (uint64_t i = 0; i < cells; ++i) {
    uint32_t offset = 0;
    if (!take_text(&offset)) return false;
    cells_.push_back(offset);
  }
  if (in.left != 0) return false;  // trailing bytes
  // The header values are stored only once the whole packet has parsed.
  version_ = version;
  return_code_ = rc;
  damaged_ = (h[5] & kFlagDamaged) != 0;
  rows_ = static_cast<int32_t>(rows);
  return true;
}

const char* UnPacker::GetStr(const char* field) {
  if (field == nullptr || damaged_ || row_ >= rows_) return nullptr;
  for (size_t c = 0; c < columns_.size(); ++c) {
    // Names are compared in column order, so with duplicate names the first column answers.
    if (std::strcmp(text_.c_str() + columns_[c].name, field) == 0) {
      // Row-major index: row 1, column 2 of a 3-column table is 1 * 3 + 2 = 5.
      return text_.c_str() + cells_[static_cast<size_t>(row_) * columns_.size() + c];
    }
  }
  return nullptr;
}

int32_t UnPacker::GetInt(const char* field) { return TextToInt(GetStr(field)); }

const char* UnPacker::GetColName(int32_t col) {
  if (col < 0 || static_cast<size_t>(col) >= columns_.size()) return nullptr;
  return text_.c_str() + columns_[static_cast<size_t>(col)].name;
}

char UnPacker::GetColType(int32_t col) {
  if (col < 0 || static_cast<size_t>(col) >= columns_.size()) return 0;
  return columns_[static_cast<size_t>(col)].type;
}

int32_t UnPacker::GetColWidth(int32_t col) {
  if (col < 0 || static_cast<size_t>(col) >= columns_.size()) return 0;
  return columns_[static_cast<size_t>(col)].width;
}

int32_t UnPacker::GetColScale(int32_t col) {
  if (col < 0 || static_cast<size_t>(col) >= columns_.size()) return 0;
  return columns_[static_cast<size_t>(col)].scale;
}

const char* UnPacker::GetValue(int32_t row, int32_t col) {
  if (row < 0 || row >= rows_ || col < 0 || static_cast<size_t>(col) >= columns_.size()) {
    return nullptr;
  }
  return text_.c_str() + cells_[static_cast<size_t>(row) * columns_.size() + static_cast<size_t>(col)];
}

int32_t UnPacker::SetRow(int32_t row) {
  // An empty table has no valid row, not even 0. A refused row leaves the current one unchanged.
  if (row < 0 || row >= rows_) return -1;
  row_ = row;
  return 0;
}

void UnPacker::Release() { service_->Recycle(this); }

// ---------------------------------------------------------------------------
// PackService

PackService::PackService() {
  for (Shard& sh : shards_) {
    // Room for the full idle limit is taken up front, so the push_back in Recycle does not
    // reallocate and returning an object cannot fail for lack of memory.
    sh.packers.reserve(kMaxIdle);
    sh.unpackers.reserve(kMaxIdle);
  }
}

PackService::~PackService() {
  for (Shard& sh : shards_) {
    for (Packer* p : sh.packers) delete p;
    for (UnPacker* u : sh.unpackers) delete u;
  }
}

int32_t PackService::QueryInterface(const char* identifier, IKnown** out) {
  // Without a place for the answer nothing is done. Otherwise *out is set to null on a mismatch,
  // and a match does not change the reference count.
  if (out == nullptr) return 0;
  if (identifier != nullptr && std::strcmp(identifier, plexa_id::kPackService) == 0) {
    *out = static_cast<IKnown*>(this);
    return 1;
  }
  *out = nullptr;
  return 0;
}

// Each thread keeps to one shard of the idle readers and writers, so that
// workers calling at once do not all meet on one lock.
PackService::Shard& PackService::MyShard() {
  static std::atomic<size_t> next{0};
  // A thread draws its number on first use and keeps it. With 16 shards, the threads numbered 0
  // and 16 share shard 0.
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return shards_[mine % kShards];
}

IPacker* PackService::GetPacker(int32_t version) {
  if (version != 1 && version != 2) return nullptr;
  Packer* p = nullptr;
  {
    // The lock covers only the pop; construction and Reset happen after it is released.
    Shard& sh = MyShard();
    PLEXA2::CLockGuard guard(sh.lock);
    if (!sh.packers.empty()) {
      p = sh.packers.back();
      sh.packers.pop_back();
    }
  }
  if (p == nullptr) p = new (std::nothrow) Packer(this);
  if (p == nullptr) return nullptr;
  p->Reset(version);
  packers_out_.fetch_add(1);
  return p;
}

IUnPacker* PackService::GetUnPacker(const void* bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return nullptr;
  UnPacker* u = nullptr;
  {
    Shard& sh = MyShard();
    PLEXA2::CLockGuard guard(sh.lock);
    if (!sh.unpackers.empty()) {
      u = sh.unpackers.back();
      sh.unpackers.pop_back();
    }
  }
  if (u == nullptr) u = new (std::nothrow) UnPacker(this);
  if (u == nullptr) return nullptr;
  // Counted before opening because the failure path goes through Recycle, which subtracts one.
  unpackers_out_.fetch_add(1);
  bool opened = false;
  try {
    opened = u->Open(static_cast<const unsigned char*>(bytes), static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    opened = false;
  }
  if (!opened) {
    Recycle(u);
    return nullptr;
  }
  return u;
}

void PackService::Recycle(Packer* p) {
  if (!p->handed_.empty()) {
    unfreed_.fetch_add(static_cast<int64_t>(p->handed_.size()));
    for (void* b : p->handed_) {
      // handed_ is about to be emptied, after which DropBuffer would take buf_ for the writer's
      // own and keep freed memory as the spare.
      if (b == p->buf_) p->buf_ = nullptr;
      std::free(b);
    }
    p->handed_.clear();
  }
  p->BeginPack();
  packers_out_.fetch_sub(1);
  constexpr size_t kKeep = 1024 * 1024;
  // clear() does not shrink the storage, so a writer that once held a very large table is deleted
  // instead of sitting idle with that memory. Readers follow the same rule with text_.
  bool keep = p->cells_.capacity() <= kKeep;
  if (keep) {
    // The releasing thread's shard is used, which need not be the one the object came from.
    Shard& sh = MyShard();
    PLEXA2::CLockGuard guard(sh.lock);
    keep = sh.packers.size() < kMaxIdle;
    if (keep) sh.packers.push_back(p);
  }
  if (!keep) delete p;
}

void PackService::Recycle(UnPacker* u) {
  unpackers_out_.fetch_sub(1);
  constexpr size_t kKeep = 1024 * 1024;
  bool keep = u->text_.capacity() <= kKeep;
  if (keep) {
    Shard& sh = MyShard();
    PLEXA2::CLockGuard guard(sh.lock);
    keep = sh.unpackers.size() < kMaxIdle;
    if (keep) sh.unpackers.push_back(u);
  }
  if (!keep) delete u;
}

std::string PackService::MakeDamagedPacket(
    int32_t version, std::initializer_list<std::pair<const char*, std::string>> fields) {
  Packer* p = static_cast<Packer*>(GetPacker(version));
  if (p == nullptr) return std::string();
  // All columns go in before any value, since AddField refuses once a value exists.
  for (const auto& f : fields) p->AddField(f.first, 'S', 255, 0);
  for (const auto& f : fields) p->AddStr(f.second.c_str());
  // Must come after GetPacker, whose Reset clears the mark, and before EndPack, which writes the
  // flag byte.
  p->MarkDamaged();
  std::string out;
  // Copies straight from buf_ without GetPackBuf, so the buffer stays the writer's and Release
  // does not count it as unfreed.
  if (p->EndPack() == 0) out.assign(p->buf_, static_cast<size_t>(p->len_));
  p->Release();
  return out;
}

// ---------------------------------------------------------------------------
// Conveniences

const std::string* Table::Find(const std::string& field, size_t row) const {
  if (row >= rows.size()) return nullptr;
  // Bounded by the row's own length too, because rows may be shorter than the column list; a
  // missing value gives null, not an empty string.
  for (size_t c = 0; c < columns.size() && c < rows[row].size(); ++c) {
    if (columns[c].name == field) return &rows[row][c];
  }
  return nullptr;
}

namespace {

// Ends the packet, copies it out and releases the writer on success and failure alike, so callers
// must not touch p afterwards. An empty string means failure.
std::string Finish(IPacker* p) {
  std::string out;
  if (p->EndPack() == 0) {
    void* buf = p->GetPackBuf();
    const int32_t len = p->GetPackLen();
    if (buf != nullptr) {
      out.assign(static_cast<const char*>(buf), static_cast<size_t>(len));
      p->FreeMem(buf);
    }
  }
  p->Release();
  return out;
}

}  // namespace

std::string BuildRequest(IPackService& service, int32_t version,
                         std::initializer_list<std::pair<const char*, std::string>> fields) {
  IPacker* p = service.GetPacker(version);
  if (p == nullptr) return std::string();
  p->BeginPack();
  for (const auto& f : fields) p->AddField(f.first, 'S', 255, 0);
  for (const auto& f : fields) p->AddStr(f.second.c_str());
  p->SetReturnCode(0);
  return Finish(p);
}

std::string BuildTable(IPackService& service, int32_t version, const Table& table) {
  IPacker* p = service.GetPacker(version);
  if (p == nullptr) return std::string();
  p->BeginPack();
  bool ok = true;
  // Once one call fails, ok short-circuits and no further columns or values are added.
  for (const Column& c : table.columns) ok = ok && p->AddField(c.name.c_str(), c.type, c.width, c.scale) == 0;
  for (const auto& row : table.rows) {
    // Runs over the columns, not the row, so values beyond the last column are left out.
    for (size_t c = 0; c < table.columns.size(); ++c) {
      ok = ok && p->AddStr(c < row.size() ? row[c].c_str() : "") == 0;
    }
  }
  p->SetReturnCode(table.return_code);
  // Finishing here would yield a well-formed packet with part of the table missing, so the writer
  // is released unfinished.
  if (!ok) {
    p->Release();
    return std::string();
  }
  return Finish(p);
}

Table ReadTable(IPackService& service, const void* bytes, int32_t length) {
  Table t;
  IUnPacker* u = service.GetUnPacker(bytes, length);
  if (u == nullptr) return t;
  t.ok = true;
  t.version = u->GetVersion();
  t.return_code = u->GetReturnCode();
  t.unpack_error = u->UnpackError();
  // A reader of another class gives null here, and its columns get width and scale 0.
  UnPacker* host = dynamic_cast<UnPacker*>(u);  // width and scale: host readers only
  for (int32_t c = 0; c < u->GetColCount(); ++c) {
    const char* name = u->GetColName(c);
    t.columns.push_back(Column{name ? name : "", u->GetColType(c), host ? host->GetColWidth(c) : 0,
                               host ? host->GetColScale(c) : 0});
  }
  for (int32_t r = 0; r < u->GetRowCount(); ++r) {
    std::vector<std::string> row;
    for (int32_t c = 0; c < u->GetColCount(); ++c) {
      const char* v = u->GetValue(r, c);
      // A null value becomes an empty string, which keeps each row as long as the column list.
      row.emplace_back(v ? v : "");
    }
    t.rows.push_back(std::move(row));
  }
  // Everything was copied into the table's own strings, so none of it points into the reader once
  // it returns to the pool.
  u->Release();
  return t;
}

}  // namespace reference
}  // namespace plexa
