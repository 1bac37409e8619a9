// EchoPlugin; see echo_plugin.h.
#include "framework/reference/echo_plugin.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace plexa {
namespace reference {

namespace {
constexpr char kType = 'S';
constexpr int32_t kWidth = 255;
constexpr int32_t kScale = 4;

// The "pad" column: as many bytes as the field asks for, at most kMaxPad.
std::string Pad(const char* given) {
  // Null, or text with no leading number, counts as 0 and gives an empty column; strtol stops at
  // the first character that is no digit, so "12abc" gives 12.
  const long n = given != nullptr ? std::strtol(given, nullptr, 10) : 0;
  if (n <= 0) return std::string();
  // The cast to size_t is sound only because zero and negative numbers have returned above. For
  // example, 20000000 is cut to 16777216 bytes.
  return std::string(static_cast<size_t>(n) < EchoPlugin::kMaxPad ? static_cast<size_t>(n)
                                                                  : EchoPlugin::kMaxPad, 'p');
}
}  // namespace

int32_t EchoPlugin::QueryInterface(const char* identifier, IKnown** out) {
  if (out == nullptr) return 0;
  if (identifier != nullptr && std::strcmp(identifier, plexa_id::kManager) == 0) {
    *out = this;
    return 1;
  }
  *out = nullptr;
  return 0;
}

int32_t EchoPlugin::ProcessRequest(IUnPacker* request, IPacker* answer) {
  // Counted before the hook runs, so a request still held inside on_request already shows in
  // calls().
  calls_.fetch_add(1);
  if (on_request) on_request(request);
  const int32_t function = request->GetInt("function_id");
  if (function != function_) {
    answer->AddField("error_info", kType, kWidth, kScale);
    answer->AddStr(("echo has no function " + std::to_string(function) + " (it offers function " +
                    std::to_string(function_) + ")").c_str());
    return -1;
  }
  const int32_t columns = request->GetColCount();
  for (int32_t c = 0; c < columns; ++c) {
    const char* name = request->GetColName(c);
    // A column without a name is still declared, as "", since the second loop adds one value for
    // every column and the two must stay in step.
    answer->AddField(name != nullptr ? name : "", kType, kWidth, kScale);
  }
  for (int32_t c = 0; c < columns; ++c) {
    const char* name = request->GetColName(c);
    // Row 0 is the only row read; further rows of the request do not reach the answer.
    const char* value = request->GetValue(0, c);
    if (name != nullptr && std::strcmp(name, "pad") == 0) {
      answer->AddStr(Pad(value).c_str());
    } else {
      answer->AddStr(value);
    }
  }
  return 0;
}

}  // namespace reference
}  // namespace plexa
