// Bus messages of the reference framework: items, the wire form, parsing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/reference/reference.h"
#include "tests/support/alloc_fail.h"

namespace plexa {
namespace reference {
namespace {

// Takes the length explicitly, because each record ends in a NUL and a string built from a plain C
// string would stop at the first one.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

// Copies the serialised form, so the result stays valid when the message changes or is released. A
// null buffer fails the test and yields an empty string instead of a crash.
std::string Wire(Message& m) {
  int32_t len = -1;
  const char* b = m.GetBuffer(&len);
  EXPECT_NE(b, nullptr);
  return b ? std::string(b, static_cast<size_t>(len)) : std::string();
}

class MessageTest : public ::testing::Test {
 protected:
  MessageFactory factory_;
  Message* New() { return factory_.NewMessage(); }
  // Round trip through GetBuffer and ParseMessage; the parsed copy must equal.
  void ExpectRoundTrip(Message& m) {
    const std::string wire = Wire(m);
    IEsbMessage* back = factory_.ParseMessage(wire.data(), static_cast<int32_t>(wire.size()));
    ASSERT_NE(back, nullptr) << m.Describe();
    EXPECT_TRUE(Message::From(back)->Equals(m)) << m.Describe() << " vs " << Message::From(back)->Describe();
    // Stricter than Equals: writing the parsed copy again must give the same bytes, so each
    // message has one wire form.
    EXPECT_EQ(Wire(*Message::From(back)), wire);
    back->Release();
  }
};

TEST_F(MessageTest, SetAndGetValues) {
  Message* m = New();
  IEsbItem* item = m->GetItem(7);
  ASSERT_NE(item, nullptr);
  // GetItem creates the item on first use but gives it no value. Until one is set, GetString
  // returns null and GetInt returns 0.
  EXPECT_FALSE(item->HasValue(0));
  EXPECT_EQ(item->GetString(0), nullptr);
  EXPECT_EQ(item->GetInt(0), 0);
  EXPECT_EQ(item->SetInt(-123, 0), 0);
  // Integers are kept as decimal text, so a value set by SetInt can be read as a string as well.
  EXPECT_STREQ(item->GetString(0), "-123");
  EXPECT_EQ(item->GetInt(0), -123);
  EXPECT_EQ(item->SetString("abc", 3), 0);
  EXPECT_EQ(item->GetInt(3), 0);  // not a number
  EXPECT_TRUE(item->HasValue(3));
  // Indexes are independent: setting 0 and 3 leaves 2 without a value.
  EXPECT_FALSE(item->HasValue(2));
  EXPECT_EQ(item->SetString(nullptr, 0), -1);
  EXPECT_EQ(item->SetString("x", -1), -1);
  EXPECT_EQ(item->SetString("x", kMaxIndex + 1), -1);
  // The smallest integer has no positive counterpart in 32 bits, so a conversion that negates
  // first would go wrong here.
  EXPECT_EQ(item->SetInt(INT32_MIN, 1), 0);
  EXPECT_EQ(item->GetInt(1), INT32_MIN);
  EXPECT_EQ(m->GetItem(-1), nullptr);
  // Starts at 5 to show that a failed GetRawData resets the length to 0.
  int32_t len = 5;
  EXPECT_EQ(item->GetRawData(&len, 0), nullptr);
  EXPECT_EQ(len, 0);
  m->Release();
}

TEST_F(MessageTest, RawBlockWithNulBytes) {
  Message* m = New();
  const char raw[] = {'a', '\0', 'b', '\0', '\0', 'c'};
  ASSERT_EQ(m->GetItem(8)->SetRawData(raw, sizeof raw), 0);
  int32_t len = 0;
  const void* p = m->GetItem(8)->GetRawData(&len, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(std::memcmp(p, raw, 6), 0);
  EXPECT_TRUE(m->GetItem(8)->HasValue(0));
  // The length before '=' lets the block hold NULs: "8:6=" is 4 bytes, the block 6 and the closing
  // NUL 1, which makes 11.
  EXPECT_EQ(Wire(*m), Bytes("8:6=a\0b\0\0c\0", 11));
  ExpectRoundTrip(*m);
  // Null data is refused with a positive length but accepted with length 0, which stores an empty
  // block that counts as a value.
  EXPECT_EQ(m->GetItem(8)->SetRawData(nullptr, 3), -1);
  EXPECT_EQ(m->GetItem(8)->SetRawData(raw, -1), -1);
  // raw holds just 6 bytes, so the length has to be refused before anything is copied from it.
  EXPECT_EQ(m->GetItem(8)->SetRawData(raw, kMaxRawLength + 1), -1);
  ASSERT_EQ(m->GetItem(9)->SetRawData(nullptr, 0), 0);  // empty block, present
  EXPECT_TRUE(m->GetItem(9)->HasValue(0));
  ExpectRoundTrip(*m);
  m->Release();
}

TEST_F(MessageTest, PrepareAndChangeToAnswer) {
  Message* m = New();
  m->Prepare(2, 2);
  m->GetItem(100)->SetString("svr", 1);
  m->GetItem(100)->SetString("name", 2);
  // Prepare fills tags 1 and 2. Index 0 is written without a suffix and other indexes as ".n",
  // giving records of 4, 4, 10 and 11 bytes, 29 in all.
  EXPECT_EQ(Wire(*m), Bytes("1=2\0" "2=2\0" "100.1=svr\0" "100.2=name\0", 29));
  m->GetItem(esb_tag::kDirection)->SetInt(1, 0);
  m->GetItem(7)->SetInt(0, 0);
  // Changes the message in place: the direction goes from 1 to 2 while the other items checked
  // here keep their values, including tag 7, whose 0 is a set value and not a missing one.
  ASSERT_EQ(m->ChangeToAnswer(), 0);
  EXPECT_EQ(m->IntAt(3), 2);
  EXPECT_EQ(m->IntAt(1), 2);
  EXPECT_EQ(m->IntAt(7), 0);
  EXPECT_TRUE(m->HasValueAt(7));
  EXPECT_STREQ(m->TextAt(100, 2), "name");
  ExpectRoundTrip(*m);
  m->Release();
}

TEST_F(MessageTest, EmptyItemsAreAbsentAndNotSerialised) {
  Message* m = New();
  m->GetItem(5);
  m->GetItem(6)->SetInt(1, 0);
  m->GetItem(9);
  // Tags 5 and 9 were looked up but got no value, so they appear neither on the wire nor in
  // Items(), and equality ignores them too.
  EXPECT_EQ(Wire(*m), Bytes("6=1\0", 4));
  EXPECT_EQ(m->Items().size(), 1u);
  Message* other = New();
  other->GetItem(6)->SetInt(1, 0);
  EXPECT_TRUE(*m == *other);
  other->GetItem(6)->SetInt(2, 0);
  EXPECT_TRUE(*m != *other);
  m->Release();
  other->Release();
}

TEST_F(MessageTest, EmptyMessageIsZeroBytesAndParsesBack) {
  Message* m = New();
  // Starts at -1, so the 0 below must have been written by GetBuffer. The buffer pointer is not
  // null even for an empty message.
  int32_t len = -1;
  const char* b = m->GetBuffer(&len);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(len, 0);
  IEsbMessage* back = factory_.ParseMessage("", 0);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(Message::From(back)->Items().empty());
  back->Release();
  // A null pointer is refused even with length 0, unlike the empty string above, which parses to a
  // message without items.
  EXPECT_EQ(factory_.ParseMessage(nullptr, 0), nullptr);
  EXPECT_EQ(factory_.ParseMessage("1=2", -1), nullptr);
  m->Release();
}

TEST_F(MessageTest, ManyIndexesAndItemsRoundTrip) {
  Message* m = New();
  for (int32_t i = 0; i <= kMaxIndex; i += 7) m->GetItem(20)->SetInt(i * 3, i);
  // An empty string is a value like any other: it survives the round trip and reads back as "" and
  // not as null.
  m->GetItem(20)->SetString("", kMaxIndex);
  // The value itself contains '=', so the parser must split a record at the first one and leave
  // the rest alone.
  for (int32_t tag = 0; tag < 70; ++tag) m->GetItem(1000 + tag)->SetString("v=x", 0);
  m->GetItem(INT32_MAX)->SetString("top", 0);
  ExpectRoundTrip(*m);
  // 700 is a multiple of 7, so the loop set it, to 700 * 3 = 2100.
  EXPECT_EQ(m->IntAt(20, 700), 2100);
  EXPECT_STREQ(m->TextAt(20, kMaxIndex), "");
  m->Release();
}

TEST_F(MessageTest, BufferFollowsChanges) {
  Message* m = New();
  m->GetItem(1)->SetInt(1, 0);
  EXPECT_EQ(Wire(*m), Bytes("1=1\0", 4));
  // GetBuffer was already called once, so a serialised form kept from that call must not be
  // returned after this change.
  m->GetItem(1)->SetInt(22, 0);
  EXPECT_EQ(Wire(*m), Bytes("1=22\0", 5));
  // Tag 0 is added last yet written first: records are in ascending tag order, not in order of
  // creation.
  m->GetItem(0)->SetString("z", 0);
  EXPECT_EQ(Wire(*m), Bytes("0=z\0" "1=22\0", 9));
  m->Release();
}

TEST_F(MessageTest, HeartbeatParses) {
  // The literals are split because "\0" directly followed by the digit 5 would be read as one
  // octal escape. The records take 4, 5 and 6 bytes.
  const char hb[] = "3=2\0" "5=33\0" "11=-1\0";
  static_assert(sizeof hb - 1 == 15, "15 bytes");
  IEsbMessage* m = factory_.ParseMessage(hb, 15);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetItem(3)->GetInt(0), 2);
  EXPECT_EQ(m->GetItem(5)->GetInt(0), 33);
  EXPECT_EQ(m->GetItem(11)->GetInt(0), -1);
  EXPECT_EQ(Message::From(m)->Items().size(), 3u);
  int32_t len = 0;
  const char* b = m->GetBuffer(&len);
  EXPECT_EQ(std::string(b, static_cast<size_t>(len)), std::string(hb, 15));
  m->Release();
}

TEST_F(MessageTest, MalformedInputsAreRefused) {
  // The parser accepts a single spelling of each record, so signs, blanks, leading zeros, a
  // written index 0 and duplicates are refused as well as broken structure. In "8:2=abc" plus NUL,
  // the two counted bytes are "ab" and a 'c' stands where the NUL must be.
  static const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated record", Bytes("3=2", 3)},
      {"second record truncated", Bytes("3=2\0" "5=3", 7)},
      {"missing '='", Bytes("32\0", 3)},
      {"tag only", Bytes("3", 1)},
      {"empty tag", Bytes("=2\0", 3)},
      {"non-numeric tag", Bytes("a=2\0", 4)},
      {"negative tag", Bytes("-3=2\0", 5)},
      {"plus sign", Bytes("+3=2\0", 5)},
      {"blank before tag", Bytes(" 3=2\0", 5)},
      {"leading zero", Bytes("03=2\0", 5)},
      {"tag too big", Bytes("2147483648=1\0", 13)},
      {"bad separator", Bytes("3;2\0", 4)},
      {"index 0 spelt out", Bytes("3.0=2\0", 6)},
      {"index absurd", Bytes("3.1024=2\0", 9)},
      {"index empty", Bytes("3.=2\0", 5)},
      {"index missing '='", Bytes("3.1\0", 4)},
      {"duplicate tag", Bytes("3=2\0" "3=2\0", 8)},
      {"duplicate index", Bytes("3.4=a\0" "3.4=b\0", 12)},
      {"duplicate raw", Bytes("8:1=a\0" "8:1=b\0", 12)},
      {"raw length past end", Bytes("8:5=ab\0", 7)},
      {"raw without NUL", Bytes("8:2=abc", 7)},
      {"raw NUL in wrong place", Bytes("8:2=abc\0", 8)},
      {"raw length absurd", Bytes("8:16777217=\0", 12)},
      {"raw length huge", Bytes("8:99999999999=\0", 15)},
      {"raw length not a number", Bytes("8:x=\0", 5)},
      {"raw length missing '='", Bytes("8:2ab\0", 6)},
      {"lone NUL", Bytes("\0", 1)},
      {"trailing garbage", Bytes("3=2\0x", 5)},
  };
  for (const auto& c : cases) {
    IEsbMessage* m = factory_.ParseMessage(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(m, nullptr) << c.name;
    if (m) m->Release();
  }
  // A refused input may have filled part of a message before the error was found. That message
  // must have been released too.
  EXPECT_EQ(factory_.LiveMessages(), 0);
}

TEST_F(MessageTest, EveryPrefixCutInsideARecordIsRefused) {
  Message* m = New();
  m->Prepare(2, 7);
  m->GetItem(8)->SetRawData("xy\0z", 4);
  m->GetItem(9)->SetString("app", 2);
  const std::string wire = Wire(*m);
  ASSERT_EQ(wire, Bytes("1=2\0" "2=7\0" "8:4=xy\0z\0" "9.2=app\0", 25));
  // The records are 4, 4, 9 and 8 bytes long, so they end at 4, 8, 17 and 25. A cut at 16 has the
  // whole raw block but lacks its closing NUL and is refused.
  const size_t boundaries[] = {4, 8, 17};  // whole records: shorter messages
  // Starts at 1, because zero bytes are a valid empty message.
  for (size_t n = 1; n < wire.size(); ++n) {
    const bool whole = std::find(std::begin(boundaries), std::end(boundaries), n) != std::end(boundaries);
    std::unique_ptr<char[]> exact(new char[n]);  // ASan sees reads past it
    std::memcpy(exact.get(), wire.data(), n);
    IEsbMessage* p = factory_.ParseMessage(exact.get(), static_cast<int32_t>(n));
    EXPECT_EQ(p != nullptr, whole) << "prefix " << n;
    if (p) p->Release();
  }
  m->Release();
}

// Callers hold on to item pointers while they add more items, so growing the message must not move
// the items it already has.
TEST_F(MessageTest, ItemPointersStayStable) {
  Message* m = New();
  std::vector<IEsbItem*> items;
  for (int32_t tag = 0; tag < 100; ++tag) {
    items.push_back(m->GetItem(tag * 3));
    items.back()->SetInt(tag, 0);
  }
  for (int32_t tag = 0; tag < 100; ++tag) {
    EXPECT_EQ(m->GetItem(tag * 3), items[static_cast<size_t>(tag)]);
    EXPECT_EQ(items[static_cast<size_t>(tag)]->GetInt(0), tag);
  }
  m->Release();
}

TEST_F(MessageTest, GetItemDoesNotAllocateForSmallMessages) {
  Message* m = New();
  m->GetItem(1)->SetInt(2, 0);  // warm up nothing in particular
  // The failure is set so far off that it is not reached, which leaves the hook merely counting
  // allocations until Disarm.
  alloc_fail::FailNth(SIZE_MAX);
  // Tag 1 already occupies one slot, so kInlineItems - 1 more tags fill the inline slots exactly
  // without going past them.
  for (int32_t tag = 2; tag < 2 + kInlineItems - 1; ++tag) ASSERT_NE(m->GetItem(tag), nullptr);
  IEsbItem* five = m->GetItem(5);
  // Read before Disarm and before the expectations below, so that the test framework's own
  // allocations cannot enter the count.
  const size_t allocations = alloc_fail::Count();
  alloc_fail::Disarm();
  EXPECT_NE(five, nullptr);
  EXPECT_EQ(allocations, 0u);
  m->Release();
}

// Create, fill, serialise, parse and release, as the bus and a worker do:
// once the pool is warm (pooled messages keep the capacity of their item
// slots, so it takes a few rounds), nothing is allocated.
TEST_F(MessageTest, WarmMessageCycleAllocatesNothing) {
  const std::string packet(300, 'p');
  size_t counts[6] = {};
  for (size_t& count : counts) {
    alloc_fail::FailNth(SIZE_MAX);
    IEsbMessage* m = factory_.CreateMessage();
    m->GetItem(esb_tag::kDirection)->SetInt(1, 0);
    m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), 300);
    m->GetItem(esb_tag::kAck);
    m->ChangeToAnswer();
    m->GetItem(esb_tag::kReturnCode)->SetInt(0, 0);
    int32_t len = 0;
    const char* wire = m->GetBuffer(&len);
    IEsbMessage* copy = factory_.ParseMessage(wire, len);
    // Two messages are alive in each round, this one and its parsed copy. Both must go back to the
    // pool for the next round to find them there.
    m->Release();
    copy->Release();
    count = alloc_fail::Count();
    alloc_fail::Disarm();
  }
  // Just the last of the six rounds must be free of allocations; the first three are printed to
  // show how the pool warmed up.
  EXPECT_EQ(counts[5], 0u) << "rounds: " << counts[0] << " " << counts[1] << " " << counts[2];
}

TEST_F(MessageTest, PooledMessagesComeBackClean) {
  Message* m = New();
  m->GetItem(4)->SetString("old", 0);
  m->GetItem(4)->SetRawData("r", 1);
  // Thirty more items, so that a message which grew is cleaned as well, not just a small one.
  for (int32_t tag = 10; tag < 40; ++tag) m->GetItem(tag)->SetInt(tag, 0);
  m->Release();
  Message* again = New();
  // Checked before GetItem(4), which would itself create an item.
  EXPECT_EQ(again->ItemCount(), 0);
  EXPECT_FALSE(again->GetItem(4)->HasValue(0));
  EXPECT_EQ(Wire(*again), std::string());
  again->Release();
  EXPECT_EQ(factory_.LiveMessages(), 0);
}

TEST_F(MessageTest, StandaloneParse) {
  // The two records are 5 and 7 bytes long. The input refused below lacks its closing NUL.
  auto m = ParseStandalone("7=-1\0" "20.1=t\0", 12);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->IntAt(7), -1);
  EXPECT_STREQ(m->TextAt(20, 1), "t");
  EXPECT_FALSE(ParseStandalone("7=-1", 4));
}

TEST(MessageFactoryTest, IdentityLimitsAndCounters) {
  MessageFactory f;
  IKnown* k = nullptr;
  EXPECT_EQ(f.QueryInterface(plexa_id::kMessageFactory, &k), 1);
  EXPECT_EQ(k, static_cast<IKnown*>(&f));
  EXPECT_EQ(f.QueryInterface(plexa_id::kCore, &k), 0);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(f.QueryInterface(nullptr, &k), 0);
  EXPECT_EQ(f.QueryInterface(plexa_id::kMessageFactory, nullptr), 0);
  // The count starts at 0 and Release brings it back there. The factory is a local object still
  // used below, so reaching 0 must not destroy it.
  EXPECT_EQ(f.AddRef(), 1);
  EXPECT_EQ(f.Release(), 0);

  f.SetQueueLimit(2);
  EXPECT_NE(f.CreateQueue(), nullptr);
  EXPECT_NE(f.CreateQueue(), nullptr);
  EXPECT_EQ(f.CreateQueue(), nullptr);
  // Refused calls are counted too: three calls, but two queues created.
  EXPECT_EQ(f.CreateQueueCalls(), 3);
  EXPECT_EQ(f.QueuesCreated(), 2);

  f.SetMessageLimit(1);
  IEsbMessage* m = f.CreateMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(f.CreateMessage(), nullptr);
  // Parsing needs a message of its own, so the limit applies to it as well. It is not counted in
  // CreateMessageCalls, which stays at 2 with the refused call included.
  EXPECT_EQ(f.ParseMessage("1=1\0", 4), nullptr);
  EXPECT_EQ(f.LiveMessages(), 1);
  m->Release();
  EXPECT_EQ(f.LiveMessages(), 0);
  EXPECT_EQ(f.CreateMessageCalls(), 2);
}

TEST(MessageFactoryTest, MessagesMayOutliveTheFactory) {
  IEsbMessage* m;
  {
    MessageFactory f;
    m = f.CreateMessage();
    m->GetItem(1)->SetInt(1, 0);
  }
  // The factory is already destroyed here, so Release must not depend on it still being there.
  m->Release();  // no crash, no leak (checked by ASan)
}

}  // namespace
}  // namespace reference
}  // namespace plexa
