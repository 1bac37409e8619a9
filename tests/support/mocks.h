// GoogleMock doubles of the framework interfaces, for tests that check what
// the proxy asks of its services and in which order. Tests that need the
// real thing use the reference framework (framework/reference/).
#ifndef TESTS_SUPPORT_MOCKS_H_
#define TESTS_SUPPORT_MOCKS_H_

#include <gmock/gmock.h>

#include "framework/esb.h"
#include "framework/packet.h"
#include "framework/services.h"

namespace mocks {

// Stands in for the framework interfaces with gMock classes whose methods do no work of their own:
// a call is matched against the expectations the test has set, and without an action it returns
// the type's default, such as 0, false or a null pointer. The mocks know nothing of one another; a
// test joins them through return values, for instance a factory's CreateMessage returning a
// message whose GetItem returns an item. Expectations must be in place before the code under test
// calls, and they are checked when the mock is destroyed. Order across mocks is checked if the
// test puts the expectations in a sequence.
class MockItem : public IEsbItem {
 public:
  MOCK_METHOD(const char*, GetString, (int32_t index), (override));
  MOCK_METHOD(int32_t, GetInt, (int32_t index), (override));
  // The default action leaves |length| as the caller had it. An action that returns bytes has to
  // set it too, as DoAll(SetArgPointee<0>(4), Return(bytes)) does for four bytes.
  MOCK_METHOD(const void*, GetRawData, (int32_t * length, int32_t index), (override));
  MOCK_METHOD(bool, HasValue, (int32_t index), (override));
  MOCK_METHOD(int32_t, SetString, (const char* text, int32_t index), (override));
  MOCK_METHOD(int32_t, SetInt, (int32_t value, int32_t index), (override));
  MOCK_METHOD(int32_t, SetRawData, (const void* bytes, int32_t length), (override));
};

class MockMessage : public IEsbMessage {
 public:
  // Records the call and deletes nothing: the mock stays the property of the test, which can
  // require exactly one release with Times(1).
  MOCK_METHOD(void, Release, (), (override));
  MOCK_METHOD(IEsbItem*, GetItem, (int32_t tag), (override));
  MOCK_METHOD(const char*, GetBuffer, (int32_t * length), (override));
  MOCK_METHOD(int32_t, Prepare, (int32_t a, int32_t b), (override));
  MOCK_METHOD(int32_t, ChangeToAnswer, (), (override));
};

class MockQueue : public IEsbQueue {
 public:
  MOCK_METHOD(int32_t, SetMaxLength, (int32_t length), (override));
  // Keeps no message: Pop hands back a pushed one if the test's own actions carry it over.
  MOCK_METHOD(int32_t, Push, (IEsbMessage * message, void* from, int32_t flags), (override));
  // Without an action this returns null at once and does not wait for |timeout_ms|, so a loop that
  // polls it spins.
  MOCK_METHOD(IEsbMessage*, Pop, (int32_t timeout_ms, int32_t r1, int32_t r2), (override));
  MOCK_METHOD(int32_t, GetLength, (), (override));
};

class MockFactory : public IEsbMessageFactory {
 public:
  // The default returns 0 but does not write |out|; a test that hands out an interface sets it
  // with SetArgPointee<1>.
  MOCK_METHOD(int32_t, QueryInterface, (const char* identifier, IKnown** out), (override));
  // No count is kept behind AddRef and Release; a test that cares about balance states the
  // expected number of calls to both.
  MOCK_METHOD(int32_t, AddRef, (), (override));
  MOCK_METHOD(int32_t, Release, (), (override));
  MOCK_METHOD(IEsbQueue*, CreateQueue, (), (override));
  // A repeated Return(p) gives the same message at each call; separate messages need a chain of
  // WillOnce actions.
  MOCK_METHOD(IEsbMessage*, CreateMessage, (), (override));
  MOCK_METHOD(IEsbMessage*, ParseMessage, (const void* bytes, int32_t length), (override));
};

class MockSender : public IMessageSender {
 public:
  MOCK_METHOD(int32_t, Send, (IEsbMessage * message, IKnown* from), (override));
};

class MockUnPacker : public IUnPacker {
 public:
  MOCK_METHOD(const char*, GetStr, (const char* field), (override));
  MOCK_METHOD(int32_t, GetInt, (const char* field), (override));
  MOCK_METHOD(int32_t, UnpackError, (), (override));
  MOCK_METHOD(int32_t, GetVersion, (), (override));
  MOCK_METHOD(void, Release, (), (override));
  MOCK_METHOD(int32_t, GetReturnCode, (), (override));
  MOCK_METHOD(int32_t, GetColCount, (), (override));
  MOCK_METHOD(const char*, GetColName, (int32_t col), (override));
  MOCK_METHOD(char, GetColType, (int32_t col), (override));
  MOCK_METHOD(int32_t, GetRowCount, (), (override));
  MOCK_METHOD(const char*, GetValue, (int32_t row, int32_t col), (override));
  MOCK_METHOD(int32_t, SetRow, (int32_t row), (override));
};

class MockPacker : public IPacker {
 public:
  MOCK_METHOD(int32_t, BeginPack, (), (override));
  MOCK_METHOD(int32_t, AddField, (const char* name, char type, int32_t width, int32_t scale),
              (override));
  MOCK_METHOD(int32_t, AddInt, (int32_t value), (override));
  MOCK_METHOD(int32_t, AddStr, (const char* text), (override));
  MOCK_METHOD(int32_t, SetReturnCode, (int32_t code), (override));
  MOCK_METHOD(int32_t, EndPack, (), (override));
  // GetPackBuf and GetPackLen are independent here, so a test must give them a buffer and a length
  // that agree.
  MOCK_METHOD(void*, GetPackBuf, (), (override));
  MOCK_METHOD(int32_t, GetPackLen, (), (override));
  MOCK_METHOD(int32_t, GetRowCount, (), (override));
  // Frees nothing, so a buffer returned by GetPackBuf may be a local array of the test.
  MOCK_METHOD(void, FreeMem, (void* buffer), (override));
  MOCK_METHOD(void, Release, (), (override));
};

class MockPackService : public IPackService {
 public:
  MOCK_METHOD(int32_t, QueryInterface, (const char* identifier, IKnown** out), (override));
  MOCK_METHOD(int32_t, AddRef, (), (override));
  MOCK_METHOD(int32_t, Release, (), (override));
  MOCK_METHOD(IUnPacker*, GetUnPacker, (const void* bytes, int32_t length), (override));
  MOCK_METHOD(IPacker*, GetPacker, (int32_t version), (override));
};

class MockCore : public ICoreService {
 public:
  MOCK_METHOD(int32_t, QueryInterface, (const char* identifier, IKnown** out), (override));
  MOCK_METHOD(int32_t, AddRef, (), (override));
  MOCK_METHOD(int32_t, Release, (), (override));
  // The default returns 0 and packs nothing into |answer|.
  MOCK_METHOD(int32_t, CallManager, (const char* plugin_id, IUnPacker* request, IPacker* answer),
              (override));
};

class MockLog : public ILogService {
 public:
  MOCK_METHOD(int32_t, QueryInterface, (const char* identifier, IKnown** out), (override));
  MOCK_METHOD(int32_t, AddRef, (), (override));
  MOCK_METHOD(int32_t, Release, (), (override));
  // Match |text| with StrEq or HasSubstr, since a bare C string as the matcher compares pointers.
  MOCK_METHOD(int32_t, AddLog, (const char* source, int32_t code, const char* text), (override));
};

class MockConfigNode : public IConfigNode {
 public:
  MOCK_METHOD(int32_t, QueryInterface, (const char* identifier, IKnown** out), (override));
  MOCK_METHOD(int32_t, AddRef, (), (override));
  MOCK_METHOD(int32_t, Release, (), (override));
  MOCK_METHOD(IConfigNode*, GetChild, (const char* name), (override));
  MOCK_METHOD(const char*, GetAttribute, (const char* name), (override));
};

}  // namespace mocks

#endif  // TESTS_SUPPORT_MOCKS_H_
