// The reference framework's packet service ("com.korvane.plexa.p2packsvr"): table
// packets in two versions, their writer (Packer) and reader (UnPacker), and
// conveniences for tests and tools. The byte form of both versions is in
// docs/wire-formats.md.
//
// Values are kept as text: AddInt stores the decimal text (in any column
// type), GetInt parses it. GetInt of an absent field (or of a value that is
// not a signed 32-bit decimal) gives 0: a request without "function_id" is a
// request for function 0.
//
// Damaged packets: the header's flag byte has a "damaged" bit (set only by
// reference::Packer::MarkDamaged or PackService::MakeDamagedPacket). Such a packet
// opens — GetUnPacker returns a reader — but the reader's UnpackError() is 1,
// its GetStr gives null and its GetInt 0; the whole-table operations still
// show what it holds. Every other reader the service returns has
// UnpackError() 0.
//
// Thread safety: PackService is thread-safe (its pools and counters are
// locked or atomic); each Packer and UnPacker is used by one thread at a
// time. REQUIRES: the service outlives its readers and writers.
#ifndef PLEXA_FRAMEWORK_REFERENCE_PACK_H_
#define PLEXA_FRAMEWORK_REFERENCE_PACK_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "framework/packet.h"
#include "os/p_os.h"

namespace plexa {
namespace reference {

class PackService;

inline constexpr int32_t kUnpackDamaged = 1;  // UnpackError() of a damaged packet

// The writer. A new writer is already begun (BeginPack starts over).
class Packer final : public IPacker {
 public:
  int32_t BeginPack() override;
  // -1 for a null name, a type outside '!'..'~', after the first value, or
  // after EndPack.
  int32_t AddField(const char* name, char type, int32_t width, int32_t scale) override;
  int32_t AddInt(int32_t value) override;
  int32_t AddStr(const char* text) override;
  int32_t SetReturnCode(int32_t code) override;
  // -1 when the table cannot be written in the writer's version (v1: a name
  // or value over 65535 bytes, more than 65535 columns or rows; both: more
  // than kMaxPacketBytes in all). A second EndPack repeats the first's result.
  int32_t EndPack() override;
  // The buffer is malloc'ed and handed to the caller: FreeMem frees it, and
  // so does Release when the caller has not (counted as UnfreedBuffers).
  // The writer keeps the latest buffer given back (by FreeMem, or by a
  // BeginPack before it was handed out) for its next EndPack, so that a
  // pooled writer answering request after request allocates nothing.
  void* GetPackBuf() override;
  int32_t GetPackLen() override;
  int32_t GetRowCount() override;
  // Frees a buffer this writer handed out; any other pointer (null included)
  // is ignored and counted as a bad free.
  void FreeMem(void* buffer) override;
  void Release() override;

  // Host-only: the packet this writer ends will carry the damaged flag.
  void MarkDamaged() { damaged_ = true; }
  int32_t version() const { return version_; }

 private:
  friend class PackService;
  struct Column {
    std::string name;
    char type;
    int32_t width;
    int32_t scale;
  };
  explicit Packer(PackService* service) : service_(service) {}
  ~Packer();
  void Reset(int32_t version);
  bool AddCell(const char* text, size_t length);  // false when out of memory
  void DropBuffer();  // gives buf_ back unless handed out
  // Keeps |buffer| (malloc'ed, |size| bytes) for the next EndPack, or frees
  // it when the writer already keeps one as large or it is over the bound.
  void KeepSpare(char* buffer, size_t size);
  static constexpr size_t kKeepSpareBytes = 1024 * 1024;

  PackService* service_;
  int32_t version_ = 2;
  std::vector<Column> columns_;
  std::string cells_;               // all values, concatenated
  std::vector<uint32_t> cell_end_;  // end offset of each value in cells_
  int32_t return_code_ = 0;
  bool ended_ = false;
  bool end_failed_ = false;
  bool damaged_ = false;
  char* buf_ = nullptr;
  size_t buf_size_ = 0;  // what buf_ was allocated with (>= len_)
  int32_t len_ = 0;
  char* spare_ = nullptr;  // a buffer given back, for the next EndPack
  size_t spare_size_ = 0;
  std::vector<void*> handed_;  // buffers handed out and not freed
};

// The reader. Copies what it needs when opened.
class UnPacker final : public IUnPacker {
 public:
  const char* GetStr(const char* field) override;
  int32_t GetInt(const char* field) override;
  int32_t UnpackError() override { return damaged_ ? kUnpackDamaged : 0; }
  int32_t GetVersion() override { return version_; }
  void Release() override;
  int32_t GetReturnCode() override { return return_code_; }
  int32_t GetColCount() override { return static_cast<int32_t>(columns_.size()); }
  const char* GetColName(int32_t col) override;
  char GetColType(int32_t col) override;
  int32_t GetRowCount() override { return rows_; }
  const char* GetValue(int32_t row, int32_t col) override;
  int32_t SetRow(int32_t row) override;

  int32_t GetColWidth(int32_t col);
  int32_t GetColScale(int32_t col);

 private:
  friend class PackService;
  struct Column {
    uint32_t name;  // offset in text_
    char type;
    int32_t width;
    int32_t scale;
  };
  explicit UnPacker(PackService* service) : service_(service) {}
  // Parses |length| bytes; false when they are not one whole packet.
  bool Open(const unsigned char* bytes, size_t length);

  PackService* service_;
  int32_t version_ = 0;
  int32_t return_code_ = 0;
  bool damaged_ = false;
  int32_t rows_ = 0;
  int32_t row_ = 0;
  std::vector<Column> columns_;
  std::string text_;             // names and values, each NUL-terminated
  std::vector<uint32_t> cells_;  // offset in text_ of each value, row-major
};

// Column and table descriptions for the conveniences below.
struct Column {
  std::string name;
  char type = 'S';
  int32_t width = 255;
  int32_t scale = 0;
};

struct Table {
  bool ok = false;  // the bytes opened
  int32_t version = 0;
  int32_t return_code = 0;
  int32_t unpack_error = 0;
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;
  // The value of |field| in |row|, or null.
  const std::string* Find(const std::string& field, size_t row = 0) const;
};

class PackService final : public IPackService {
 public:
  static constexpr int32_t kMaxPacketBytes = 64 * 1024 * 1024;
  PackService();
  ~PackService();
  PackService(const PackService&) = delete;
  PackService& operator=(const PackService&) = delete;

  // IKnown: answers kPackService; AddRef/Release counted, never delete.
  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  // IPackService. GetPacker: versions 1 and 2, null for any other.
  IUnPacker* GetUnPacker(const void* bytes, int32_t length) override;
  IPacker* GetPacker(int32_t version) override;

  // A one-row packet of the given 'S' columns (width 255, scale 0) with the
  // damaged flag set; "" for an unknown version.
  std::string MakeDamagedPacket(int32_t version,
                                std::initializer_list<std::pair<const char*, std::string>> fields);

  // Counters for tests.
  int32_t RefCount() const { return refs_.load(); }
  int64_t PackersOut() const { return packers_out_.load(); }
  int64_t UnPackersOut() const { return unpackers_out_.load(); }
  int64_t BadFrees() const { return bad_frees_.load(); }
  int64_t UnfreedBuffers() const { return unfreed_.load(); }

 private:
  friend class Packer;
  friend class UnPacker;
  static constexpr size_t kMaxIdle = 64;
  void Recycle(Packer* p);
  void Recycle(UnPacker* u);

  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    PLEXA2::CLock lock;
    std::vector<Packer*> packers GUARDED_BY(lock);
    std::vector<UnPacker*> unpackers GUARDED_BY(lock);
  };
  Shard& MyShard();
  Shard shards_[kShards];
  // Counters: atomics, each read alone.
  std::atomic<int32_t> refs_{0};
  std::atomic<int64_t> packers_out_{0}, unpackers_out_{0}, bad_frees_{0}, unfreed_{0};
};

// The bytes of a one-row request packet: one 'S' column (width 255, scale
// 0) per field, in the order given; "" when the service cannot pack them.
std::string BuildRequest(IPackService& service, int32_t version,
                         std::initializer_list<std::pair<const char*, std::string>> fields);
// The bytes of |table| (its columns, rows and return code) in |version|;
// "" on failure. Short rows are filled with empty values.
std::string BuildTable(IPackService& service, int32_t version, const Table& table);
// Reads a whole packet; ok is false when the service cannot open the bytes.
Table ReadTable(IPackService& service, const void* bytes, int32_t length);
inline Table ReadTable(IPackService& service, const std::string& bytes) {
  return ReadTable(service, bytes.data(), static_cast<int32_t>(bytes.size()));
}

}  // namespace reference
}  // namespace plexa

#endif  // PLEXA_FRAMEWORK_REFERENCE_PACK_H_
