// The proxy module the way a host uses it: loaded by path at run time
// (dlopen/dlsym on Linux, LoadLibraryA/GetProcAddress on Windows), never
// linked. Checks the export table (exactly the four plain names), the info
// record, the instance, the dependency, MProxyInit(null), and one whole
// host-like run through the module with reference-host services.
//
// Only framework interfaces cross the module boundary (the Windows DLL has
// its own runtime); no exception is expected to cross it either way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/reference/reference.h"
#include "framework/plugin.h"
#include "os/p_proc.h"
#include "tests/support/os_test_platform.h"

#ifndef MPROXY_MODULE_PATH
#error "MPROXY_MODULE_PATH (the module's file name) is set by tests/CMakeLists.txt"
#endif

// The layout a 64-bit host reads (the module asserts the same).
static_assert(sizeof(void*) == 8, "64-bit");
static_assert(offsetof(PluginInfo, serviceId) == 0, "PluginInfo layout");
static_assert(offsetof(PluginInfo, version) == 8, "PluginInfo layout");
static_assert(offsetof(PluginInfo, initFunc) == 16, "PluginInfo layout");
static_assert(offsetof(PluginInfo, instanceFunc) == 24, "PluginInfo layout");
static_assert(offsetof(PluginInfo, dependFunc) == 32, "PluginInfo layout");
static_assert(offsetof(PluginInfo, buildTime) == 40, "PluginInfo layout");
static_assert(sizeof(PluginInfo) == 48, "PluginInfo layout");

namespace {

#ifdef __linux__
// The threads of this process now.
size_t ThreadsOfThisProcess() {
  std::error_code error;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}
#endif

const char* const kExports[] = {"GetMProxyInfo", "GetMProxyInstance", "MProxyInit",
                                "GetMProxyDependSvr"};

// ---- the module, loaded as a host loads it ----------------------------------

// The module next to the tests' build tree: <build>/mproxy/<name>.
std::string ModulePath() {
  using PLEXA2::JoinPath;
  const std::string name = MPROXY_MODULE_PATH;
  const std::string dir = PLEXA2::ExecutableDir();
  const std::string candidates[] = {JoinPath(JoinPath(JoinPath(dir, ".."), "mproxy"), name),
                                    JoinPath(dir, name), name};
  for (const std::string& c : candidates)
    if (PLEXA2::FileExists(c)) return c;
  return candidates[0];
}

class Module {
 public:
  static Module& Get() {
    static Module* module = new Module();  // loaded once, never unloaded
    return *module;
  }
  bool loaded() const { return loaded_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return module_.error(); }
  void* Symbol(const char* name) const { return module_.Symbol(name); }
  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }

 private:
  Module() : path_(ModulePath()), loaded_(module_.Load(path_)) {}
  std::string path_;
  PLEXA2::Module module_;
  bool loaded_;
};

#define REQUIRE_MODULE()                                                                  \
  ASSERT_TRUE(Module::Get().loaded()) << "cannot load " << Module::Get().path() << ": " \
                                      << Module::Get().error()

// ---- export table ----------------------------------------------------------

// A small bounded reader of a PE32+ file's export directory: the exported
// names, or false when the bytes are not such a file.
struct PeExports {
  std::vector<std::string> names;
  uint32_t function_count = 0;
};

bool ReadPeExports(const std::vector<unsigned char>& file, PeExports* out) {
  auto u16 = [&](size_t at, uint32_t* v) {
    if (at + 2 > file.size()) return false;
    *v = file[at] | (file[at + 1] << 8);
    return true;
  };
  auto u32 = [&](size_t at, uint32_t* v) {
    if (at + 4 > file.size()) return false;
    *v = static_cast<uint32_t>(file[at]) | (static_cast<uint32_t>(file[at + 1]) << 8) |
         (static_cast<uint32_t>(file[at + 2]) << 16) | (static_cast<uint32_t>(file[at + 3]) << 24);
    return true;
  };
  uint32_t v = 0;
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return false;
  uint32_t pe = 0;
  if (!u32(0x3C, &pe) || pe + 24 > file.size()) return false;
  if (std::memcmp(&file[pe], "PE\0\0", 4) != 0) return false;
  const size_t coff = pe + 4;
  uint32_t sections = 0, optional_size = 0, magic = 0;
  if (!u16(coff + 2, &sections) || !u16(coff + 16, &optional_size)) return false;
  const size_t optional = coff + 20;
  if (!u16(optional, &magic) || magic != 0x20B) return false;  // PE32+
  if (optional_size < 112 + 8) return false;
  uint32_t export_rva = 0, export_size = 0;
  if (!u32(optional + 112, &export_rva) || !u32(optional + 116, &export_size)) return false;
  if (export_rva == 0 || export_size < 40) return false;
  const size_t table = optional + optional_size;
  auto to_offset = [&](uint32_t rva, size_t* off) {
    for (uint32_t i = 0; i < sections && i < 96; ++i) {
      const size_t s = table + 40 * static_cast<size_t>(i);
      uint32_t vsize = 0, vaddr = 0, raw_size = 0, raw_ptr = 0;
      if (!u32(s + 8, &vsize) || !u32(s + 12, &vaddr) || !u32(s + 16, &raw_size) ||
          !u32(s + 20, &raw_ptr))
        return false;
      const uint32_t span = vsize > raw_size ? vsize : raw_size;
      if (rva >= vaddr && rva < vaddr + span) {
        *off = static_cast<size_t>(raw_ptr) + (rva - vaddr);
        return *off < file.size();
      }
    }
    return false;
  };
  size_t dir = 0;
  if (!to_offset(export_rva, &dir)) return false;
  uint32_t functions = 0, names = 0, names_rva = 0;
  if (!u32(dir + 20, &functions) || !u32(dir + 24, &names) || !u32(dir + 32, &names_rva))
    return false;
  if (names > 4096) return false;
  out->function_count = functions;
  size_t name_table = 0;
  if (names > 0 && !to_offset(names_rva, &name_table)) return false;
  for (uint32_t i = 0; i < names; ++i) {
    uint32_t rva = 0;
    size_t at = 0;
    if (!u32(name_table + 4 * static_cast<size_t>(i), &rva) || !to_offset(rva, &at)) return false;
    std::string name;
    while (at < file.size() && file[at] != 0 && name.size() < 1024) name.push_back(file[at++]);
    if (at >= file.size() || file[at] != 0) return false;
    out->names.push_back(name);
  }
  (void)v;
  return true;
}

// The reader itself, on a minimal PE32+ image made here: one section, an
// export directory with two names; and on damaged bytes.
TEST(PluginLoad, PeExportReaderOnASyntheticImage) {
  std::vector<unsigned char> f(0x400, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    f[at] = v & 0xFF;
    f[at + 1] = (v >> 8) & 0xFF;
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  f[0] = 'M';
  f[1] = 'Z';
  put32(0x3C, 0x40);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  put16(0x44 + 2, 1);      // one section
  put16(0x44 + 16, 0xF0);  // optional header size
  put16(0x58, 0x20B);      // PE32+
  put32(0x58 + 112, 0x1000);
  put32(0x58 + 116, 0x100);
  const size_t section = 0x58 + 0xF0;
  put32(section + 8, 0x200);
  put32(section + 12, 0x1000);
  put32(section + 16, 0x200);
  put32(section + 20, 0x200);
  put32(0x200 + 20, 2);
  put32(0x200 + 24, 2);
  put32(0x200 + 32, 0x1040);
  put32(0x240, 0x1060);
  put32(0x244, 0x1070);
  std::memcpy(&f[0x260], "Alpha", 6);
  std::memcpy(&f[0x270], "Beta", 5);
  PeExports e;
  ASSERT_TRUE(ReadPeExports(f, &e));
  EXPECT_EQ(2u, e.function_count);
  EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), e.names);

  std::vector<unsigned char> cut(f.begin(), f.begin() + 0x262);
  PeExports none;
  EXPECT_FALSE(ReadPeExports(cut, &none));
  std::vector<unsigned char> not_pe = f;
  not_pe[0x40] = 'X';
  EXPECT_FALSE(ReadPeExports(not_pe, &none));
  std::vector<unsigned char> pe32 = f;
  put16(0x58, 0x10B);
  EXPECT_FALSE(ReadPeExports(f, &none));
  (void)pe32;
}

TEST(PluginLoad, ExportsAreFoundByName) {
  REQUIRE_MODULE();
  for (const char* name : kExports) EXPECT_NE(nullptr, Module::Get().Symbol(name)) << name;
  // Nothing decorated in their place.
  EXPECT_EQ(nullptr, Module::Get().Symbol("_GetMProxyInfo"));
  EXPECT_EQ(nullptr, Module::Get().Symbol("GetMProxyInfo@8"));
  EXPECT_EQ(nullptr, Module::Get().Symbol("CreateMProxyInstance"));
}

#ifdef _WIN32
TEST(PluginLoad, ExportTableHoldsExactlyTheFourPlainNames) {
  std::ifstream f(ModulePath(), std::ios::binary);
  ASSERT_TRUE(f.good()) << ModulePath();
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
  PeExports exports;
  ASSERT_TRUE(ReadPeExports(bytes, &exports)) << "not a PE32+ file with exports";
  const std::set<std::string> names(exports.names.begin(), exports.names.end());
  EXPECT_EQ(4u, exports.names.size());
  EXPECT_EQ(4u, exports.function_count);
  EXPECT_EQ((std::set<std::string>(std::begin(kExports), std::end(kExports))), names);
}
#else
// True for a symbol the C++ standard library's templates put in the
// dynamic table (namespace std instantiations and their type information);
// they are not the module's own exports.
bool IsStandardLibrarySymbol(const std::string& name) {
  const char* prefixes[] = {"_ZNSt", "_ZNKSt", "_ZSt",  "_ZTISt", "_ZTSSt", "_ZTIPSt",
                            "_ZTSPSt", "_ZZNSt", "_ZZNKSt", "_ZTVSt", "_ZGVZNSt", "_ZNSa",
                            "_ZNKSa", "_ZNSs", "_ZNSi", "_ZNSo", "_ZN9__gnu_cxx", "_ZTIN9__gnu_cxx"};
  for (const char* p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

TEST(PluginLoad, ExportTableHoldsExactlyTheFourPlainNames) {
  REQUIRE_MODULE();
  const std::string command = "nm -D --defined-only '" + ModulePath() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) GTEST_SKIP() << "no nm";
  std::vector<std::string> functions, others;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[8192] = {};
    unsigned long long address = 0;
    if (std::sscanf(line, "%llx %c %8191s", &address, &type, name) != 3) continue;
    if (IsStandardLibrarySymbol(name)) continue;
    if (type == 'T')
      functions.push_back(name);
    else
      others.push_back(name);
  }
  const int status = pclose(pipe);
  if (status != 0 && functions.empty()) GTEST_SKIP() << "nm did not run";
  const std::set<std::string> got(functions.begin(), functions.end());
  EXPECT_EQ((std::set<std::string>(std::begin(kExports), std::end(kExports))), got);
  EXPECT_EQ(4u, functions.size());
  for (const std::string& o : others) ADD_FAILURE() << "unexpected export " << o;
}
#endif

// ---- the entry points --------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int Two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// "Mmm dd yyyy hh:mm:ss" as __DATE__ " " __TIME__ give it (a day below 10
// is padded with a blank).
::testing::AssertionResult IsBuildTime(const char* text) {
  if (text == nullptr) return ::testing::AssertionFailure() << "null";
  const std::string s(text);
  if (s.size() != 20) return ::testing::AssertionFailure() << "\"" << s << "\" is not 20 long";
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  bool month = false;
  for (const char* m : months) month |= s.compare(0, 3, m) == 0;
  const bool day_ok = (s[4] == ' ' && IsDigit(s[5]) && s[5] != '0') ||
                      (IsDigit(s[4]) && s[4] != '0' && IsDigit(s[5]) && Two(&s[4]) <= 31);
  const bool shape = s[3] == ' ' && s[6] == ' ' && IsDigit(s[7]) && IsDigit(s[8]) &&
                     IsDigit(s[9]) && IsDigit(s[10]) && s[11] == ' ' && IsDigit(s[12]) &&
                     IsDigit(s[13]) && s[14] == ':' && IsDigit(s[15]) && IsDigit(s[16]) &&
                     s[17] == ':' && IsDigit(s[18]) && IsDigit(s[19]);
  if (!month || !day_ok || !shape) return ::testing::AssertionFailure() << "\"" << s << "\"";
  if (Two(&s[12]) > 23 || Two(&s[15]) > 59 || Two(&s[18]) > 60)
    return ::testing::AssertionFailure() << "\"" << s << "\" time out of range";
  return ::testing::AssertionSuccess();
}

TEST(PluginLoad, BuildTimeFormChecker) {
  EXPECT_TRUE(IsBuildTime("Dec 22 2026 15:47:05"));
  EXPECT_TRUE(IsBuildTime("Jan  2 2026 00:00:00"));
  EXPECT_FALSE(IsBuildTime("Jan 02 2026 00:00:00"));
  EXPECT_FALSE(IsBuildTime("Foo  2 2026 00:00:00"));
  EXPECT_FALSE(IsBuildTime("Jan  2 2026 24:00:00"));
  EXPECT_FALSE(IsBuildTime("Jan  2 2026 00:00"));
  EXPECT_FALSE(IsBuildTime(nullptr));
}

TEST(PluginLoad, InfoRecord) {
  REQUIRE_MODULE();
  auto info_func = Module::Get().Function<PluginInfoFunc>("GetMProxyInfo");
  ASSERT_NE(nullptr, info_func);
  PluginInfo info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(1, info_func(0, &info));
  EXPECT_STREQ("mproxy", info.serviceId);
  EXPECT_EQ(20080302, info.version);
  EXPECT_EQ(Module::Get().Symbol("MProxyInit"), reinterpret_cast<void*>(info.initFunc));
  EXPECT_EQ(Module::Get().Symbol("GetMProxyInstance"), reinterpret_cast<void*>(info.instanceFunc));
  EXPECT_EQ(Module::Get().Symbol("GetMProxyDependSvr"), reinterpret_cast<void*>(info.dependFunc));
  EXPECT_TRUE(IsBuildTime(info.buildTime));
  // The texts stay where they are: a second call gives the same pointers.
  PluginInfo again;
  std::memset(&again, 0, sizeof again);
  EXPECT_EQ(1, info_func(0, &again));
  EXPECT_EQ(info.serviceId, again.serviceId);
  EXPECT_EQ(info.buildTime, again.buildTime);

  // Other flags leave the record as it was.
  for (int32_t flag : {1, -1, 2}) {
    SCOPED_TRACE(flag);
    PluginInfo untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    PluginInfo copy;
    std::memcpy(&copy, &untouched, sizeof copy);
    EXPECT_EQ(0, info_func(flag, &untouched));
    EXPECT_EQ(0, std::memcmp(&copy, &untouched, sizeof copy));
    EXPECT_EQ(0, info_func(flag, nullptr));
  }
  EXPECT_EQ(1, info_func(0, nullptr));
}

TEST(PluginLoad, DependencyAndNullInit) {
  REQUIRE_MODULE();
  auto depend = Module::Get().Function<PluginDependFunc>("GetMProxyDependSvr");
  auto init = Module::Get().Function<PluginInitFunc>("MProxyInit");
  ASSERT_NE(nullptr, depend);
  ASSERT_NE(nullptr, init);
  EXPECT_STREQ("com.korvane.plexa.p2core", depend(nullptr));
  int anything = 7;
  EXPECT_STREQ("com.korvane.plexa.p2core", depend(&anything));
  EXPECT_EQ(-1, init(nullptr, nullptr));
}

TEST(PluginLoad, InstanceIsOne) {
  REQUIRE_MODULE();
  auto instance = Module::Get().Function<PluginInstanceFunc>("GetMProxyInstance");
  ASSERT_NE(nullptr, instance);
  IKnown* first = instance();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, instance());
  EXPECT_EQ(first, instance());
}

// ---- a whole host-like run --------------------------------------------------

std::atomic<int> g_progress_calls{0};
std::atomic<int32_t> g_progress_value{0};
void Progress(int32_t value) {
  ++g_progress_calls;
  g_progress_value = value;
}

template <class T>
T* Facet(IKnown* from, const char* identifier) {
  IKnown* out = nullptr;
  if (from->QueryInterface(identifier, &out) != 1) return nullptr;
  return static_cast<T*>(out);
}

TEST(PluginLoad, HostLikeRunThroughTheModule) {
  REQUIRE_MODULE();
  os_test::EnsurePipeTestDir();
  PluginInfo info{};
  ASSERT_EQ(1, Module::Get().Function<PluginInfoFunc>("GetMProxyInfo")(0, &info));
  IKnown* instance = info.instanceFunc();
  ASSERT_NE(nullptr, instance);

  auto* service = Facet<IMessageService>(instance, plexa_id::kMessageService);
  auto* ioc = Facet<IIoC>(instance, plexa_id::kIoC);
  auto* manager = Facet<IManager>(instance, plexa_id::kManager);
  ASSERT_NE(nullptr, service);
  ASSERT_NE(nullptr, ioc);
  ASSERT_NE(nullptr, manager);
  EXPECT_EQ(instance, Facet<IKnown>(instance, "mproxy"));
  EXPECT_EQ(instance, Facet<IKnown>(ioc, "mproxy"));
  EXPECT_EQ(instance, Facet<IKnown>(manager, "mproxy"));
  EXPECT_EQ(nullptr, Facet<IKnown>(ioc, plexa_id::kMessageService));
  EXPECT_EQ(ioc, Facet<IIoC>(manager, plexa_id::kIoC));
  EXPECT_EQ(manager, Facet<IManager>(ioc, plexa_id::kManager));

  // The host's services live as long as the process: the instance keeps
  // plain pointers to them (held here from a static, never freed).
  struct Host {
    plexa::reference::MessageFactory factory_object;
    plexa::reference::PackService pack_object;
    plexa::reference::Core core_object;
    plexa::reference::Log log_object;
    plexa::reference::Bus bus_object{factory_object};
    plexa::reference::ConfigNode plugin_object{"plugin"};
    plexa::reference::ConfigNode pub_object{"pub"};
  };
  static Host* host = new Host();
  auto* factory = &host->factory_object;
  auto* pack = &host->pack_object;
  auto* core = &host->core_object;
  auto* log = &host->log_object;
  auto* bus = &host->bus_object;
  auto* plugin = &host->plugin_object;
  auto* pub = &host->pub_object;
  const std::string app = os_test::PipeName("load");
  plugin->Child("args").SetAttribute("thread_num", "2");
  pub->Child("AppInfo")
      .SetAttribute("AppName", app)
      .SetAttribute("AppID", "1")
      .SetAttribute("SvrName", "svr")
      .SetAttribute("SvrID", "9");

  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kCore, core));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kPackService, pack));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kMessageFactory, factory));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kLog, log));
  EXPECT_EQ(1, ioc->SetConfig("plugin", plugin));
  EXPECT_EQ(1, plugin->RefCount());
  EXPECT_EQ(1, ioc->SetConfig("pub", pub));
  EXPECT_EQ(0, pub->RefCount());
  EXPECT_EQ(0, core->Register("mproxy", manager));
  service->SetName("mproxy");
  EXPECT_STREQ("mproxy", service->GetName());
  ASSERT_EQ(0, bus->Attach(service));

  EXPECT_EQ(-1, manager->OnEvent(1, 0, 0, nullptr));  // before Init
  ASSERT_EQ(0, info.initFunc(instance, nullptr));
  EXPECT_EQ(3, factory->QueuesCreated());  // two worker queues and the local queue
  for (plexa::reference::Queue* q : factory->Queues()) EXPECT_EQ(512, q->MaxLength());

#ifdef __linux__
  const size_t threads_before = ThreadsOfThisProcess();
#endif
  ASSERT_EQ(0, manager->OnEvent(1, 0, 0, &Progress));
  EXPECT_EQ(0, g_progress_calls.load());
  // Worker 0 registers; the bus acknowledges.
  EXPECT_TRUE(bus->WaitRegistrations(1, os_test::kEndsWithinMs));
  EXPECT_EQ("mproxy", bus->LastServiceName());
  EXPECT_EQ("svr#9", bus->LastServerIdentity());

  // A remote request for the proxy's own function list, through the bus.
  IEsbMessage* request = factory->CreateMessage();
  ASSERT_NE(nullptr, request);
  const std::string packet =
      plexa::reference::BuildRequest(*pack, 1, {{"plugin_id", "mproxy"}, {"function_id", "0"}});
  ASSERT_FALSE(packet.empty());
  request->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  IEsbMessage* answer = bus->RequestAndWait(service, request, os_test::kEndsWithinMs);
  EXPECT_NE(nullptr, answer);
  if (answer != nullptr) {
    EXPECT_EQ(0, answer->GetItem(esb_tag::kReturnCode)->GetInt(0));
    answer->Release();
  }

  // Stop: the callback gets 5000 first.
  EXPECT_EQ(0, manager->OnEvent(2, 0, 0, &Progress));
  EXPECT_EQ(1, g_progress_calls.load());
  EXPECT_EQ(5000, g_progress_value.load());

  // The module's threads are out of reach here: wait until nobody takes
  // from the queues any more. The stop was requested before OnEvent(2)
  // returned, so a thread that leaves its take ends before the next one (a
  // worker busy with a request at the stop may leave its wake-up untaken).
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(os_test::kEndsWithinMs);
  auto quiet = [&] {
    for (plexa::reference::Queue* q : factory->Queues()) {
      if (q->InPop() > 0) return false;
    }
    return true;
  };
  while (!quiet() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(quiet()) << "a proxy thread still takes from its queue after the stop";
  bus->Stop();
  EXPECT_EQ(0, manager->OnEvent(3, 0, 0, nullptr));
#ifdef __linux__
  // Every thread the start made has ended, so that none is still on its way
  // out when the process exits (the leak checker stops every thread at exit
  // and has crashed on one that was going).
  EXPECT_TRUE(os_test::WaitUntil([&] { return ThreadsOfThisProcess() <= threads_before; }))
      << ThreadsOfThisProcess() << " threads, " << threads_before << " before the start";
#endif
}

}  // namespace
