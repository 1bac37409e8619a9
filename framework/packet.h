// Packets: request and answer tables, their reader and writer, and the packet
// service that makes both.
//
// A packet is a table: named, typed columns, rows of values, a return code and
// a packet version. A request packet carries its fields as the columns of one
// row ("function_id", "plugin_id", ...).
//
// Thread safety: the packet service is thread-safe; each reader and writer is
// used by one thread at a time.
#ifndef PLEXA_FRAMEWORK_PACKET_H_
#define PLEXA_FRAMEWORK_PACKET_H_

#include <cstdint>

#include "framework/iknown.h"

class IUnPacker {
 public:
  // The text of |field| in the current row (row 0 unless moved), or null when
  // the packet has no such column. Valid while the reader lives.
  virtual const char* GetStr(const char* field) = 0;
  // The value of |field| read as a signed decimal number; 0 when the column is
  // absent or its value is not a number.
  virtual int32_t GetInt(const char* field) = 0;
  // Nonzero when the packet is unusable.
  virtual int32_t UnpackError() = 0;
  virtual int32_t GetVersion() = 0;
  virtual void Release() = 0;

  // Whole-table access, for tools and tests that read answers.
  virtual int32_t GetReturnCode() = 0;
  virtual int32_t GetColCount() = 0;
  // Name and type of column |col|; null and 0 outside the table.
  virtual const char* GetColName(int32_t col) = 0;
  virtual char GetColType(int32_t col) = 0;
  virtual int32_t GetRowCount() = 0;
  // The text at (row, col); null outside the table.
  virtual const char* GetValue(int32_t row, int32_t col) = 0;
  // Makes |row| the current row of GetStr and GetInt; -1 outside the table.
  virtual int32_t SetRow(int32_t row) = 0;

 protected:
  ~IUnPacker() = default;
};

class IPacker {
 public:
  // Used in this order: BeginPack; AddField per column; the values row after
  // row, column after column; SetReturnCode; EndPack; GetPackBuf/GetPackLen;
  // FreeMem of the buffer; Release.
  virtual int32_t BeginPack() = 0;
  // |type| 'S' (text), 'I' (integer) or 'R' (raw text); width and scale are
  // kept as given. Fails after the first value has been added.
  virtual int32_t AddField(const char* name, char type, int32_t width, int32_t scale) = 0;
  // Adds the next value; an integer added to an 'S' column is stored as its
  // decimal text. Fails when there is no column.
  virtual int32_t AddInt(int32_t value) = 0;
  virtual int32_t AddStr(const char* text) = 0;  // null adds the empty text
  virtual int32_t SetReturnCode(int32_t code) = 0;
  // Packs the table. A last row left incomplete is filled with empty values.
  virtual int32_t EndPack() = 0;
  // The packed bytes, owned by the caller until FreeMem; null before EndPack
  // or when packing failed.
  virtual void* GetPackBuf() = 0;
  virtual int32_t GetPackLen() = 0;
  virtual int32_t GetRowCount() = 0;
  virtual void FreeMem(void* buffer) = 0;
  virtual void Release() = 0;

 protected:
  ~IPacker() = default;
};

class IPackService : public IKnown {
 public:
  // A reader over |length| bytes at |bytes|, or null when they cannot be
  // opened. The reader copies what it needs; it never reads outside them.
  virtual IUnPacker* GetUnPacker(const void* bytes, int32_t length) = 0;
  // A writer that packs in |version|, or null for a version it cannot write.
  virtual IPacker* GetPacker(int32_t version) = 0;

 protected:
  ~IPackService() = default;
};

#endif  // PLEXA_FRAMEWORK_PACKET_H_
