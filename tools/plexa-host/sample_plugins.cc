// The host's sample plug-ins; see sample_plugins.h.
#include "tools/plexa-host/sample_plugins.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/reference/echo_plugin.h"
#include "os/p_proc.h"

namespace plexa_host {

namespace {
// Answers management requests for the clock and the slow task, and registers these plug-ins and
// the echo sample with the host. Each ProcessRequest checks the function number, reads its input,
// then declares its columns and adds one value per column in the same order. Bad input goes
// through Fail, which writes a one-column answer instead. CarrySamplePlugins creates the plug-ins
// and passes them through Kept, so they outlive the registration call.
constexpr char kType = 'S';
constexpr int32_t kWidth = 255;
constexpr int32_t kScale = 4;

std::string UnknownFunction(const char* plugin, int32_t function) {
  return std::string(plugin) + " has no function " + std::to_string(function) +
         " (it offers function 0)";
}
}  // namespace

// Returns 1 and this object for the manager identifier only. Any other identifier, or a null one,
// sets *out to null and returns 0, so a caller never sees a stale pointer.
int32_t SamplePlugin::QueryInterface(const char* identifier, IKnown** out) {
  if (out == nullptr) return 0;
  if (identifier != nullptr && std::string(identifier) == plexa_id::kManager) {
    *out = this;
    return 1;
  }
  *out = nullptr;
  return 0;
}

// Must run before any other column is added, so that the answer holds error_info alone. The -1
// lets callers return the result directly.
int32_t SamplePlugin::Fail(IPacker* answer, const char* text) {
  answer->AddField("error_info", kType, kWidth, kScale);
  answer->AddStr(text);
  return -1;
}

int32_t ClockPlugin::ProcessRequest(IUnPacker* request, IPacker* answer) {
  int32_t function = request->GetInt("function_id");
  // The temporary string lives until the whole return expression is done, so its c_str() stays
  // valid inside Fail.
  if (function != 0) return Fail(answer, UnknownFunction("clock", function).c_str());
  std::time_t now = std::time(nullptr);
  std::tm local{};
  PLEXA2::LocalTime(now, &local);
  // The formatted time, such as 2024-01-02 03:04:05, takes 19 characters and the terminating null.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // Uptime comes from the steady clock, so setting the system time does not make it jump.
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started_).count();
  answer->AddField("time", kType, kWidth, kScale);
  answer->AddField("uptime_ms", kType, kWidth, kScale);
  answer->AddField("pid", kType, kWidth, kScale);
  answer->AddStr(text);
  answer->AddStr(std::to_string(uptime).c_str());
  answer->AddStr(std::to_string(PLEXA2::ProcessId()).c_str());
  return 0;
}

int32_t WorkPlugin::ProcessRequest(IUnPacker* request, IPacker* answer) {
  int32_t function = request->GetInt("function_id");
  if (function != 0) return Fail(answer, UnknownFunction("work", function).c_str());
  int32_t ms = kDefaultMs;
  // A missing field keeps the default of 100 ms; a field that is present but empty is refused.
  if (const char* given = request->GetStr("ms")) {
    std::string text = given;
    // Digits only: "-5" and "1.5" fail here, so std::stoi below cannot throw for lack of a number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(answer, "field ms must be a whole number of milliseconds");
    }
    // Longer texts are not parsed, as std::stoi would throw on overflow: "9999999999" becomes
    // 10001 and fails the limit check, while "999999" is parsed and fails there too.
    ms = text.size() > 6 ? kMaxMs + 1 : std::stoi(text);
    if (ms > kMaxMs) return Fail(answer, "field ms must be at most 10000");
  }
  // The work itself: this function stands for a slow management task.
  auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // sleep_for may last longer than asked, so took_ms is measured rather than copied from ms.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begun).count();
  answer->AddField("asked_ms", kType, kWidth, kScale);
  answer->AddField("took_ms", kType, kWidth, kScale);
  answer->AddInt(ms);
  answer->AddInt(static_cast<int32_t>(took));
  return 0;
}

namespace {
// The plug-ins live until the process ends, as a framework's plug-ins do:
// never destroyed (a proxy thread may still call one while the process
// exits), and held from here, so that a leak checker sees them as kept.
template <class T>
T* Kept(T* plugin) {
  // Both are allocated and never freed, so no static destructor runs on them at exit. Being
  // statics of a template, they exist once for each plug-in type.
  static std::mutex* lock = new std::mutex;
  static std::vector<const void*>* all = new std::vector<const void*>;
  std::lock_guard<std::mutex> hold(*lock);
  all->push_back(plugin);
  return plugin;
}
}  // namespace

int32_t CarrySamplePlugins(HostPlugin& host, std::chrono::steady_clock::time_point started) {
  int32_t result = host.CarryItself();
  // OR-ing keeps a failure without stopping: 0 | -1 is -1, and the remaining plug-ins are still
  // registered.
  result |= host.Carry("echo", Kept(new plexa::reference::EchoPlugin()), "sample: answers the request's fields",
                       {{0, "Echo", "the request's fields as columns, their values as one row"}});
  result |= host.Carry("clock", Kept(new ClockPlugin(started)), "sample: the host's clock",
                       {{0, "Clock", "local time, the host's uptime in ms and its process id"}});
  result |= host.Carry("work", Kept(new WorkPlugin()), "sample: a slow management task",
                       {{0, "Work", "works for field ms milliseconds (0 to 10000, default 100)"}});
  return result;
}

}  // namespace plexa_host
