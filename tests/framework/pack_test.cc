// Packets of the reference framework: both versions, the reader's checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/reference/reference.h"
#include "tests/support/alloc_fail.h"

namespace plexa {
namespace reference {
namespace {

// Each TEST_P runs once per packet version; the versions are given where the suite is instantiated
// below.
class PackTest : public ::testing::TestWithParam<int32_t> {
 protected:
  PackService service_;
  int32_t version() const { return GetParam(); }
};

TEST_P(PackTest, RequestRoundTrip) {
  const std::string bytes =
      BuildRequest(service_, version(), {{"function_id", "3"}, {"plugin_id", "mproxy"}});
  ASSERT_FALSE(bytes.empty());
  IUnPacker* u = service_.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->UnpackError(), 0);
  EXPECT_EQ(u->GetVersion(), version());
  EXPECT_EQ(u->GetInt("function_id"), 3);
  EXPECT_STREQ(u->GetStr("plugin_id"), "mproxy");
  // A missing column gives null as text and 0 as a number. An integer of 0 therefore does not tell
  // whether the column was there, was 0 or held no number.
  EXPECT_EQ(u->GetStr("absent"), nullptr);
  EXPECT_EQ(u->GetInt("absent"), 0);
  EXPECT_EQ(u->GetInt("plugin_id"), 0);  // not a number
  EXPECT_EQ(u->GetStr(nullptr), nullptr);
  EXPECT_EQ(u->GetColCount(), 2);
  EXPECT_EQ(u->GetRowCount(), 1);
  EXPECT_STREQ(u->GetColName(1), "plugin_id");
  EXPECT_EQ(u->GetColType(0), 'S');
  // Column indexes outside 0 to 1 give null or 0 and do not read past the table.
  EXPECT_EQ(u->GetColName(2), nullptr);
  EXPECT_EQ(u->GetColType(-1), 0);
  // The first argument is the row. There are two columns but one row, so row 1 does not exist, and
  // SetRow refuses it as well.
  EXPECT_EQ(u->GetValue(1, 0), nullptr);
  EXPECT_EQ(u->SetRow(1), -1);
  u->Release();
  EXPECT_EQ(service_.UnPackersOut(), 0);
}

TEST_P(PackTest, TableRoundTripWithIntegersInTextColumns) {
  IPacker* p = service_.GetPacker(version());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->BeginPack(), 0);
  ASSERT_EQ(p->AddField("name", 'S', 255, 4), 0);
  ASSERT_EQ(p->AddField("count", 'I', 10, 0), 0);
  ASSERT_EQ(p->AddField("raw", 'R', 1000, 2), 0);
  // Values fill the table from left to right, row by row, with no call that ends a row. The null
  // string takes a cell of its own and reads back as empty.
  EXPECT_EQ(p->AddStr("a"), 0);
  EXPECT_EQ(p->AddInt(-42), 0);
  EXPECT_EQ(p->AddStr(nullptr), 0);
  // The columns are fixed once a value has been added, since the position of each value depends on
  // their number.
  EXPECT_EQ(p->AddField("late", 'S', 1, 1), -1);  // after the first value
  EXPECT_EQ(p->AddInt(7), 0);                      // into 'S': decimal text
  EXPECT_EQ(p->AddStr("5"), 0);                    // last row left incomplete
  // The second row counts although it has two of its three cells. It reads back with an empty last
  // cell.
  EXPECT_EQ(p->GetRowCount(), 2);
  EXPECT_EQ(p->SetReturnCode(-1), 0);
  EXPECT_EQ(p->GetPackBuf(), nullptr);  // before EndPack
  ASSERT_EQ(p->EndPack(), 0);
  void* buf = p->GetPackBuf();
  const int32_t len = p->GetPackLen();
  ASSERT_NE(buf, nullptr);
  // Copied before FreeMem, since the buffer must not be read once it has been given back.
  const std::string bytes(static_cast<const char*>(buf), static_cast<size_t>(len));
  p->FreeMem(buf);
  p->Release();
  EXPECT_EQ(service_.BadFrees(), 0);
  EXPECT_EQ(service_.UnfreedBuffers(), 0);

  const Table t = ReadTable(service_, bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.version, version());
  EXPECT_EQ(t.return_code, -1);
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0].name, "name");
  EXPECT_EQ(t.columns[0].width, 255);
  EXPECT_EQ(t.columns[0].scale, 4);
  EXPECT_EQ(t.columns[1].type, 'I');
  EXPECT_EQ(t.columns[2].type, 'R');
  EXPECT_EQ(t.columns[2].width, 1000);
  EXPECT_EQ(t.columns[2].scale, 2);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (std::vector<std::string>{"a", "-42", ""}));
  EXPECT_EQ(t.rows[1], (std::vector<std::string>{"7", "5", ""}));

  IUnPacker* u = service_.GetUnPacker(bytes.data(), len);
  ASSERT_NE(u, nullptr);
  // A new reader stands on row 0. SetRow moves it, and lookups by name then read from the chosen
  // row.
  EXPECT_EQ(u->GetInt("count"), -42);
  ASSERT_EQ(u->SetRow(1), 0);
  EXPECT_EQ(u->GetInt("name"), 7);
  EXPECT_STREQ(u->GetStr("raw"), "");
  u->Release();
}

TEST_P(PackTest, BuildTableRoundTrip) {
  Table in;
  in.return_code = 0;
  in.columns = {{"a", 'S', 255, 4}, {"b", 'S', 255, 4}};
  // The last row is one cell short; the writer fills it up, so it reads back as "3" and an empty
  // string.
  in.rows = {{"1", "x"}, {"2", "y"}, {"3"}};
  const std::string bytes = BuildTable(service_, version(), in);
  const Table out = ReadTable(service_, bytes);
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_EQ(out.rows[2], (std::vector<std::string>{"3", ""}));
  ASSERT_NE(out.Find("b", 1), nullptr);
  EXPECT_EQ(*out.Find("b", 1), "y");
  EXPECT_EQ(out.Find("c"), nullptr);
}

TEST_P(PackTest, EmptyTable) {
  IPacker* p = service_.GetPacker(version());
  // Without columns there is no cell to put a value in, so values are refused, yet the packet can
  // still be finished and read as an empty table.
  EXPECT_EQ(p->AddInt(1), -1);  // no column
  EXPECT_EQ(p->AddStr("x"), -1);
  ASSERT_EQ(p->EndPack(), 0);
  // Ending a finished packet again does nothing harmful and succeeds.
  EXPECT_EQ(p->EndPack(), 0);
  const std::string bytes(static_cast<const char*>(p->GetPackBuf()), static_cast<size_t>(p->GetPackLen()));
  p->FreeMem(p->GetPackBuf());
  p->Release();
  const Table t = ReadTable(service_, bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_TRUE(t.columns.empty());
  EXPECT_TRUE(t.rows.empty());
}

TEST_P(PackTest, EveryPrefixAndGarbageAreRefused) {
  const std::string bytes =
      BuildRequest(service_, version(), {{"function_id", "3"}, {"plugin_id", "mproxy"}});
  // Starts at 0: unlike an empty bus message, an empty packet is refused. No prefix is acceptable,
  // because the counts at the front announce data that is then missing.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Copied into a buffer of exactly n bytes, so ASan sees any read past it.
    std::unique_ptr<char[]> exact(new char[n == 0 ? 1 : n]);
    std::memcpy(exact.get(), bytes.data(), n);
    IUnPacker* u = service_.GetUnPacker(exact.get(), static_cast<int32_t>(n));
    EXPECT_EQ(u, nullptr) << "prefix " << n;
    if (u) u->Release();
  }
  // Bytes left over after the last cell are an error too, so a packet must be used up exactly.
  std::string trailing = bytes + "x";
  EXPECT_EQ(service_.GetUnPacker(trailing.data(), static_cast<int32_t>(trailing.size())), nullptr);
  std::string wrong_magic = bytes;
  wrong_magic[0] = 'Q';
  EXPECT_EQ(service_.GetUnPacker(wrong_magic.data(), static_cast<int32_t>(wrong_magic.size())), nullptr);
  std::string bad_version = bytes;
  // Byte 4 holds the version and byte 5 the flags. Each copy differs from the good packet in one
  // byte, so that byte alone causes the refusal.
  bad_version[4] = 3;
  EXPECT_EQ(service_.GetUnPacker(bad_version.data(), static_cast<int32_t>(bad_version.size())), nullptr);
  std::string bad_flags = bytes;
  bad_flags[5] = 0x40;
  EXPECT_EQ(service_.GetUnPacker(bad_flags.data(), static_cast<int32_t>(bad_flags.size())), nullptr);
  const char garbage[] = "this is not a packet at all";
  EXPECT_EQ(service_.GetUnPacker(garbage, sizeof garbage), nullptr);
  EXPECT_EQ(service_.GetUnPacker(nullptr, 10), nullptr);
  EXPECT_EQ(service_.GetUnPacker(bytes.data(), -1), nullptr);
  EXPECT_EQ(service_.UnPackersOut(), 0);
}

TEST_P(PackTest, AbsurdCountsAndLengthsAreRefused) {
  const std::string bytes = BuildRequest(service_, version(), {{"f", "1"}});
  const size_t counts = 12;  // column count, then row count
  // Counts and lengths take 2 bytes in version 1 and 4 in version 2. After the 12 bytes in front,
  // the row count is thus at 14 or 16 and the first name length at 16 or 20.
  const size_t ls = version() == 1 ? 2 : 4;
  auto with = [&](size_t at, unsigned char value_byte) {
    std::string b = bytes;
    // Sets each byte of the field, giving 65535 in version 1 and the largest 32-bit value in
    // version 2. The reader must check such numbers against the bytes it has before using them.
    for (size_t i = 0; i < ls; ++i) b[at + i] = static_cast<char>(value_byte);
    return b;
  };
  for (const std::string& b : {with(counts, 0xFF), with(counts + ls, 0xFF),
                               with(counts + 2 * ls, 0xFF) /* name length */}) {
    IUnPacker* u = service_.GetUnPacker(b.data(), static_cast<int32_t>(b.size()));
    EXPECT_EQ(u, nullptr);
    if (u) u->Release();
  }
  // Rows without columns.
  IPacker* p = service_.GetPacker(version());
  p->EndPack();
  std::string empty(static_cast<const char*>(p->GetPackBuf()), static_cast<size_t>(p->GetPackLen()));
  p->FreeMem(p->GetPackBuf());
  p->Release();
  // Sets the low byte of the row count, so the packet claims one row of no columns. Such a row
  // takes no bytes, so the packet length cannot reveal the mistake and the reader needs a check of
  // its own.
  empty[counts + ls] = 1;
  EXPECT_EQ(service_.GetUnPacker(empty.data(), static_cast<int32_t>(empty.size())), nullptr);
}

TEST_P(PackTest, DamagedPacketOpensWithAnError) {
  const std::string bytes = service_.MakeDamagedPacket(version(), {{"function_id", "3"}});
  ASSERT_FALSE(bytes.empty());
  IUnPacker* u = service_.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
  // A damaged packet still yields a reader, so a non-null result does not mean that the content is
  // good: callers must ask UnpackError as well.
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->UnpackError(), kUnpackDamaged);
  // With the error set, lookups by name act as if the column were missing, while GetValue still
  // reaches the cell by position.
  EXPECT_EQ(u->GetStr("function_id"), nullptr);
  EXPECT_EQ(u->GetInt("function_id"), 0);
  EXPECT_STREQ(u->GetValue(0, 0), "3");
  u->Release();
  EXPECT_EQ(ReadTable(service_, bytes).unpack_error, kUnpackDamaged);
}

TEST_P(PackTest, FreeMemChecksItsPointerAndReleaseFreesForgottenBuffers) {
  IPacker* p = service_.GetPacker(version());
  p->AddField("a", 'S', 1, 0);
  p->AddStr("v");
  p->EndPack();
  int other = 0;
  // Neither the address of a local variable nor null came from this writer. Both are counted as
  // bad frees and must not reach the allocator.
  p->FreeMem(&other);
  p->FreeMem(nullptr);
  EXPECT_EQ(service_.BadFrees(), 2);
  void* buf = p->GetPackBuf();
  // Asking again returns the same buffer and not a new copy, so one FreeMem is enough.
  EXPECT_EQ(p->GetPackBuf(), buf);
  p->Release();  // without FreeMem
  // Release frees a buffer that the caller forgot and counts it, which lets other tests detect the
  // missing FreeMem.
  EXPECT_EQ(service_.UnfreedBuffers(), 1);
  EXPECT_EQ(service_.PackersOut(), 0);
}

TEST_P(PackTest, BeginPackStartsOver) {
  IPacker* p = service_.GetPacker(version());
  p->AddField("a", 'S', 1, 0);
  p->AddStr("v");
  p->SetReturnCode(5);
  p->EndPack();
  void* first = p->GetPackBuf();
  // Starting over drops the columns, the values and the return code 5, which reads back as 0
  // below. The buffer handed out before is not touched.
  ASSERT_EQ(p->BeginPack(), 0);
  EXPECT_EQ(p->GetPackBuf(), nullptr);
  p->AddField("b", 'S', 1, 0);
  p->EndPack();
  void* second = p->GetPackBuf();
  const Table t = ReadTable(service_, second, p->GetPackLen());
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.return_code, 0);
  ASSERT_EQ(t.columns.size(), 1u);
  EXPECT_EQ(t.columns[0].name, "b");
  p->FreeMem(first);  // the first buffer still belonged to the caller
  p->FreeMem(second);
  p->Release();
  EXPECT_EQ(service_.BadFrees(), 0);
  EXPECT_EQ(service_.UnfreedBuffers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, PackTest, ::testing::Values(1, 2));

TEST(PackServiceTest, VersionsDiffer) {
  PackService service;
  EXPECT_EQ(service.GetPacker(0), nullptr);
  EXPECT_EQ(service.GetPacker(3), nullptr);
  // Longer than 65535, the most that a 16-bit length can hold.
  const std::string big(70000, 'x');
  IPacker* p1 = service.GetPacker(1);
  p1->AddField("big", 'S', 255, 0);
  p1->AddStr(big.c_str());
  // The failure shows up at EndPack and leaves no buffer, so a caller who skips this result gets
  // null and length 0.
  EXPECT_EQ(p1->EndPack(), -1);  // v1 lengths are 16-bit
  EXPECT_EQ(p1->GetPackBuf(), nullptr);
  EXPECT_EQ(p1->GetPackLen(), 0);
  p1->Release();
  const std::string v2 = BuildRequest(service, 2, {{"big", big}});
  const Table t = ReadTable(service, v2);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.rows[0][0], big);
  // The same table is shorter in version 1.
  const std::string a = BuildRequest(service, 1, {{"f", "1"}});
  const std::string b = BuildRequest(service, 2, {{"f", "1"}});
  // Version 1 needs 2 bytes for each count and length where version 2 needs 4.
  EXPECT_LT(a.size(), b.size());
  EXPECT_EQ(a.compare(0, 4, "PXPK"), 0);
  EXPECT_EQ(a[4], 1);
  EXPECT_EQ(b[4], 2);
}

TEST(PackServiceTest, Version1ByteFormAsDocumented) {
  PackService service;
  const std::string bytes = BuildRequest(service, 1, {{"function_id", "3"}});
  // The length is given because the bytes contain NULs: 16 up to and including the counts, 22 for
  // the column and 3 for the cell make 41. The literal is split before "function_id" because its
  // 'f' would otherwise be read as part of the hex escape.
  const std::string expected("PXPK\x01\x00\x00\x00" "\x00\x00\x00\x00" "\x01\x00\x01\x00"
                             "\x0b\x00" "function_id" "S" "\xff\x00\x00\x00" "\x00\x00\x00\x00"
                             "\x01\x00" "3",
                             41);
  EXPECT_EQ(bytes, expected);
}

// A request read and its answer written, as a worker does it, after the
// service's pools are warm: no operator new at all (the answer buffer is
// malloc'ed, which this counter does not see; that it is reused is held by
// GivenBackBufferCarriesTheNextAnswer).
TEST(PackServiceTest, RequestAndAnswerCostFewAllocations) {
  PackService service;
  const std::string request =
      BuildRequest(service, 2, {{"function_id", "1"}, {"plugin_id", "demo"}});
  // The first round fills the pools and may allocate; the second must not. This works because the
  // reader, the writer and the buffer are all given back at the end of each round.
  size_t counts[2] = {0, 0};
  for (size_t& count : counts) {
    alloc_fail::FailNth(SIZE_MAX);
    IUnPacker* u = service.GetUnPacker(request.data(), static_cast<int32_t>(request.size()));
    const int32_t function = u->GetInt("function_id");
    // The answer is written in the version the request came in.
    IPacker* p = service.GetPacker(u->GetVersion());
    p->BeginPack();
    p->AddField("result", 'S', 255, 4);
    p->AddInt(function);
    p->SetReturnCode(0);
    p->EndPack();
    void* buf = p->GetPackBuf();
    p->FreeMem(buf);
    p->Release();
    u->Release();
    count = alloc_fail::Count();
    alloc_fail::Disarm();
  }
  EXPECT_EQ(counts[1], 0u) << "first (cold) round: " << counts[0];
}

// A pooled writer answering one request after another takes its packet
// buffer from the one given back before: the second answer of the same size
// lands in the first one's bytes, a larger one gets a buffer of its own, and
// every answer reads back whole.
TEST(PackServiceTest, GivenBackBufferCarriesTheNextAnswer) {
  PackService service;
  struct Round {
    const char* value;
    // The last value is shorter than the one before and fits into the larger buffer, so that
    // buffer is used again.
    bool same_buffer;  // as the round before
  } rounds[] = {{"first", false}, {"again", true}, {"a longer value than before", false},
                {"short", true}};
  void* previous = nullptr;
  for (const Round& r : rounds) {
    IPacker* p = service.GetPacker(2);
    ASSERT_NE(p, nullptr);
    p->AddField("result", 'S', 255, 4);
    p->AddStr(r.value);
    ASSERT_EQ(p->EndPack(), 0);
    void* buf = p->GetPackBuf();
    ASSERT_NE(buf, nullptr);
    if (previous != nullptr) {
      // Compares addresses alone; the earlier buffer has been given back and its content must not
      // be read.
      EXPECT_EQ(buf == previous, r.same_buffer) << r.value;
    }
    // Reads the packet from a copy while the buffer is still held, so leftovers of a longer
    // earlier answer would show up here.
    const Table table =
        ReadTable(service, std::string(static_cast<char*>(buf), static_cast<size_t>(p->GetPackLen())));
    ASSERT_EQ(table.rows.size(), 1u) << r.value;
    EXPECT_EQ(table.rows[0][0], r.value);
    p->FreeMem(buf);
    p->Release();
    previous = buf;
  }
  EXPECT_EQ(service.BadFrees(), 0);
  EXPECT_EQ(service.UnfreedBuffers(), 0);
}

TEST(PackServiceTest, Identity) {
  PackService service;
  IKnown* k = nullptr;
  EXPECT_EQ(service.QueryInterface(plexa_id::kPackService, &k), 1);
  EXPECT_EQ(k, static_cast<IKnown*>(&service));
  // An id that the service does not provide gives 0 and clears k, which still held the service
  // from the call before.
  EXPECT_EQ(service.QueryInterface(plexa_id::kLog, &k), 0);
  EXPECT_EQ(k, nullptr);
}

}  // namespace
}  // namespace reference
}  // namespace plexa
