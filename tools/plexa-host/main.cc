// plexa-host: a small host of the plexa framework with the management proxy
// loaded as a plug-in, the way a real server process carries it.
//
// Start-up, in the order the framework drives a plug-in: load the module by
// path, read its info record, obtain the instance and its three facets,
// inject the services (core, packet service, message factory, log) and the
// "plugin" and "pub" configuration, attach it to the bus (its sender) and
// name it, MProxyInit, OnEvent(1), and wait for the bus to acknowledge the
// registration. At Ctrl-C / SIGTERM (Windows: console control events, or the
// stop event `--stop` sets) the main thread stops it with OnEvent(2) and
// prints the progress it reports.
//
// Identities: a second host with the identities of a running one could never
// be reached (its proxy cannot serve the pipe the first one serves). The host
// refuses to start then, and after the start checks that its own proxy
// serves the pipe; either way it exits with 2 and names the other process.
//
// The stop: a request the proxy has in hand is finished first (its answer
// written), so the host gives the proxy's threads a bounded grace after
// OnEvent(2) before the process exits, and logs it when one is still busy.
//
// The module is never unloaded and the services are never destroyed: the
// proxy's instance lives until the process ends and keeps plain pointers to
// them, and a worker may still be finishing a call when the stop returns.
//
// The host writes its status to a log file too: once a tool has cancelled
// the output redirection (function 101), standard output and error point
// nowhere by design.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/reference/reference.h"
#include "framework/plugin.h"
#include "framework/services.h"
#include "os/p_proc.h"
#include "os/p_proc.h"
#include "tools/plexa-host/nats_link.h"
#include "tools/plexa-host/sample_plugins.h"

namespace {

using plexa::reference::ConfigNode;

constexpr char kUsage[] =
    "usage: plexa-host [options]\n"
    "\n"
    "Runs a plexa host with the management proxy (mproxy) loaded as a plug-in\n"
    "and the sample plug-ins echo, clock and work, until Ctrl-C or SIGTERM;\n"
    "its plug-in host lists the plug-ins and their functions.\n"
    "\n"
    "options:\n"
    "  --app NAME#ID      application identity (default demo#1)\n"
    "  --server NAME#ID   server identity (default host#1)\n"
    "  --workers N        proxy worker threads, 1 to 20 (default 2)\n"
    "  --name NAME        the proxy's service name on the bus (default mproxy)\n"
    "  --config PATH      configuration text: [plugin/args] thread_num, and\n"
    "                     [pub/AppInfo] AppName, AppID, SvrName, SvrID;\n"
    "                     options given on the command line win\n"
    "  --module PATH      the proxy module (default: next to this program,\n"
    "                     then ../mproxy/)\n"
    "  --log PATH         status log (default: $LOGS_DIRECTORY of a service, else\n"
    "                     the user's state directory, ~/.local/state/plexa or\n"
    "                     %%LOCALAPPDATA%%\\plexa; plexa-host-APP-SERVER.log)\n"
    "  --feed RATE        send RATE remote management requests per second\n"
    "                     (1 to 10000) over the bus to the proxy\n"
    "%s"
    "  --stop             ask the running host with these identities to stop\n"
    "                     (Windows; on Linux send SIGTERM to its pid)\n"
    "  --help             this text\n"
    "\n"
    "Exit codes: 0 stopped cleanly, 1 usage, 2 start-up failed.\n";

const std::string kModuleFile = PLEXA2::ModuleFileName("mproxy");
constexpr size_t kIdentityMaxChars = 36;  // as the proxy keeps them
// How long the host waits for its proxy to serve its pipe after the start.
constexpr uint32_t kPipeUpWaitMs = 5000;
// How long, after OnEvent(2), the proxy's threads may take to finish the
// requests they have in hand before the process exits.
constexpr uint32_t kStopGraceMs = 5000;
// The log code the proxy gives a server pipe it cannot set up.
constexpr int32_t kProxyPipeLogCode = 28001;

struct Options {
  std::string app, server;  // "NAME#ID"; empty: from the config, else default
  std::string workers;
  std::string name = "mproxy";
  std::string config, module, log;
  int feed = 0;
  bool stop = false;
  std::string nats, nats_auth;  // --nats URL[,URL...], --nats-auth FILE
};

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  PLEXA2::LocalTime(t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Status goes to the log file and, while it is valid, standard output.
class Status {
 public:
  // Lives until exit; "" keeps the entries only.
  void Open(const std::string& path) {
    log_ = path.empty() ? new plexa::reference::Log() : new plexa::reference::Log(path);
  }
  plexa::reference::Log* log() const { return log_; }
  void Info(const std::string& text) { Write(0, text); }
  void Error(const std::string& text) { Write(1, text); }

 private:
  void Write(int32_t code, const std::string& text) {
    if (log_ != nullptr) log_->AddLog("plexa-host", code, (Now() + " " + text).c_str());
    std::string line = "plexa-host: " + text + "\n";
    code == 0 ? PLEXA2::WriteStdOutput(line) : PLEXA2::WriteStdError(line);
  }
  plexa::reference::Log* log_ = nullptr;
};

Status g_status;

void OnStopProgress(int32_t progress) {
  g_status.Info("stopping: progress " + std::to_string(progress));
}

bool SplitIdentity(const std::string& text, std::string* name, std::string* id) {
  size_t cut = text.rfind('#');
  if (cut == std::string::npos || cut == 0 || cut + 1 == text.size()) return false;
  *name = text.substr(0, cut);
  *id = text.substr(cut + 1);
  return true;
}

void PrintUsage(std::FILE* to) { std::fprintf(to, kUsage, plexa_host::kNatsUsage); }

int Usage(const std::string& problem) {
  std::fprintf(stderr, "plexa-host: %s\n\n", problem.c_str());
  PrintUsage(stderr);
  return 1;
}

// The named stop `--stop` asks for, named after the identities.
std::string StopName(const std::string& app, const std::string& server) {
  return "plexa-host-stop-" + app + "#" + server;
}

// Remote traffic: management requests over the bus, at a given rate.
class Feeder {
 public:
  Feeder(plexa::reference::Bus& bus, plexa::reference::MessageFactory& factory,
         plexa::reference::PackService& pack, IMessageService* proxy, int rate)
      : bus_(bus), factory_(factory), pack_(pack), proxy_(proxy), rate_(rate) {}

  void Start() { thread_ = std::thread([this] { Run(); }); }
  // Ends once the stop has been requested (StopSignal).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int64_t sent() const { return sent_.load(); }
  int64_t answered() const { return answered_.load(); }
  int64_t busy() const { return busy_.load(); }

 private:
  void Run() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / rate_);
    auto due = clock::now();
    for (uint64_t n = 0; !PLEXA2::StopSignal::Requested(); ++n) {
      SendOne(n);
      due += period;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count();
      if (left > 0 && PLEXA2::StopSignal::WaitFor(static_cast<uint32_t>(left))) break;
      if (left < -1000) due = clock::now();  // fell behind: do not burst to catch up
    }
  }

  void SendOne(uint64_t n) {
    std::string packet;
    switch (n % 4) {
      case 0: packet = plexa::reference::BuildRequest(pack_, 2, {{"plugin_id", "clock"}, {"function_id", "0"}}); break;
      case 1: packet = plexa::reference::BuildRequest(pack_, 2, {{"plugin_id", "echo"}, {"function_id", "0"}, {"n", std::to_string(n)}}); break;
      case 2: packet = plexa::reference::BuildRequest(pack_, 2, {{"plugin_id", "mproxy"}, {"function_id", "1"}}); break;
      default: packet = plexa::reference::BuildRequest(pack_, 2, {{"plugin_id", "work"}, {"function_id", "0"}, {"ms", "20"}}); break;
    }
    plexa::reference::Message* m = factory_.NewMessage();
    if (m == nullptr || packet.empty()) {
      if (m != nullptr) m->Release();
      return;
    }
    m->Prepare(1, 1);
    m->GetItem(esb_tag::kDirection)->SetInt(1, 0);
    m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    int32_t id = bus_.Request(proxy_, m, [this](IEsbMessage* answer) {
      auto* a = plexa::reference::Message::From(answer);
      (a->IntAt(esb_tag::kReturnCode) == 0 ? answered_ : busy_).fetch_add(1);
      answer->Release();
    });
    if (id < 0) {
      m->Release();
      return;
    }
    sent_.fetch_add(1);
  }

  plexa::reference::Bus& bus_;
  plexa::reference::MessageFactory& factory_;
  plexa::reference::PackService& pack_;
  IMessageService* proxy_;
  const int rate_;
  std::thread thread_;
  std::atomic<int64_t> sent_{0}, answered_{0}, busy_{0};
};

// The message of a host whose identities another process serves already.
std::string IdentitiesTaken(const std::string& app, const std::string& server,
                            const std::string& pipe, int64_t other_pid) {
  const std::string who = other_pid > 0 ? "another process (pid " + std::to_string(other_pid) + ")"
                                        : "another process (its pid cannot be found here)";
  return who + " serves the pipe " + pipe + " already: a host with application " + app +
         " and server " + server + " runs there, and tools could never reach this one. Stop "
         "that one first, or give this one other identities with --app NAME#ID and "
         "--server NAME#ID";
}

// Waits until the proxy serves its pipe in this process. "" when it does,
// else why not.
std::string ConfirmPipeServed(const std::string& app, const std::string& server,
                              const std::string& pipe) {
  const int64_t self = PLEXA2::ProcessId();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeUpWaitMs);
  for (;;) {
    for (const plexa::reference::Log::Entry& e : g_status.log()->Entries()) {
      if (e.code != kProxyPipeLogCode) continue;
      int64_t other = -1;
      if (PLEXA2::PipeServerProcess(pipe.c_str(), &other) && other != self) {
        return IdentitiesTaken(app, server, pipe, other) + " (the proxy said: " + e.text + ")";
      }
      return "the proxy cannot serve its pipe: " + e.text;
    }
    int64_t pid = -1;
    if (PLEXA2::PipeServerProcess(pipe.c_str(), &pid)) {
      if (pid == self || pid < 0) return std::string();
      return IdentitiesTaken(app, server, pipe, pid);
    }
    if (std::chrono::steady_clock::now() > until) {
      return "the proxy does not serve its pipe " + pipe + " " + std::to_string(kPipeUpWaitMs) +
             " ms after the start";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Messages the proxy's threads hold right now: all those made and not yet
// released, less those waiting in queues or on the bus.
int64_t MessagesInHand(plexa::reference::MessageFactory& factory) {
  int64_t queued = 0;
  for (plexa::reference::Queue* q : factory.Queues()) queued += q->GetLength();
  return factory.LiveMessages() - queued;
}

// After OnEvent(2): waits at most kStopGraceMs for the proxy's threads to
// finish the requests in hand. True when they did.
bool GiveStopGrace(plexa::reference::MessageFactory& factory, plexa::reference::Bus& bus) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
  for (;;) {
    bus.WaitIdle(10);
    if (MessagesInHand(factory) <= 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

template <typename T>
T* Facet(IKnown* instance, const char* id) {
  IKnown* out = nullptr;
  if (instance->QueryInterface(id, &out) != 1 || out == nullptr) return nullptr;
  return static_cast<T*>(out);
}

// Where the status log goes without --log: a service's log directory
// (systemd's LogsDirectory=, /var/log/plexa in the shipped unit), else the
// user's state directory; one file per identity given on the command line.
// Never beside the program: an installed program's directory belongs to the
// package (and is not the user's to write). "" with |problem| when neither.
std::string DefaultLogPath(const Options& opt, std::string* problem) {
  std::string dir;
  const char* service_logs = std::getenv("LOGS_DIRECTORY");
  if (service_logs != nullptr && service_logs[0] != '\0') {
    dir = service_logs;
    dir = dir.substr(0, dir.find(':'));  // several directories: the first
  } else {
    dir = PLEXA2::UserStateDir(problem);
    if (dir.empty()) return "";
  }
  std::string name = "plexa-host";
  for (const std::string* identity : {&opt.app, &opt.server}) {
    if (identity->empty()) continue;
    name += '-';
    for (char c : *identity) name += std::isalnum(static_cast<unsigned char>(c)) || c == '#' || c == '.' ? c : '_';
  }
  return PLEXA2::JoinPath(dir, name + ".log");
}

// Opens the status log; one that cannot be opened is said once, on
// standard error, and the status then goes to standard output and error only.
void OpenStatusLog(const Options& opt) {
  std::string problem;
  std::string path = opt.log.empty() ? DefaultLogPath(opt, &problem) : opt.log;
  if (!path.empty()) {
    std::FILE* probe = std::fopen(path.c_str(), "a");  // the log itself would say nothing
    if (probe == nullptr) problem = path + ": " + std::strerror(errno);
    if (probe != nullptr) std::fclose(probe);
  }
  if (!problem.empty()) {
    PLEXA2::WriteStdError("plexa-host: WARNING: no status log (" + problem +
                          "); the status goes to standard output and error only\n");
    path.clear();
  }
  g_status.Open(path);
  if (!path.empty()) g_status.Info("status log: " + path);
}

int Run(const Options& opt) {
  const auto started = std::chrono::steady_clock::now();
  const std::string exe_dir = PLEXA2::ExecutableDir();
  OpenStatusLog(opt);

  // Configuration: the file first, the options over it, defaults last.
  static auto* root = new ConfigNode("root");  // lives until exit: the proxy keeps the nodes
  if (!opt.config.empty()) {
    std::string error;
    if (!plexa::reference::LoadConfigFile(opt.config, *root, &error)) {
      g_status.Error("configuration " + opt.config + ": " + error);
      return 2;
    }
  }
  ConfigNode& plugin = root->Child("plugin");
  ConfigNode& args = plugin.Child("args");
  ConfigNode& pub = root->Child("pub");
  ConfigNode& app_info = pub.Child("AppInfo");
  auto set_identity = [&](const std::string& given, const char* name_key, const char* id_key,
                          const char* fallback) {
    std::string name, id;
    if (!given.empty()) {
      SplitIdentity(given, &name, &id);
    } else if (app_info.GetAttribute(name_key) == nullptr || app_info.GetAttribute(id_key) == nullptr) {
      SplitIdentity(fallback, &name, &id);
    } else {
      return;
    }
    app_info.SetAttribute(name_key, name).SetAttribute(id_key, id);
  };
  set_identity(opt.app, "AppName", "AppID", "demo#1");
  set_identity(opt.server, "SvrName", "SvrID", "host#1");
  if (!opt.workers.empty() || args.GetAttribute("thread_num") == nullptr) {
    args.SetAttribute("thread_num", opt.workers.empty() ? "2" : opt.workers);
  }
  const std::string app = std::string(app_info.GetAttribute("AppName")) + "#" + app_info.GetAttribute("AppID");
  const std::string server = std::string(app_info.GetAttribute("SvrName")) + "#" + app_info.GetAttribute("SvrID");
  // The proxy would cut longer identities, and tools addressing the full
  // ones would then get no answer: refuse them here instead.
  if (app.size() > kIdentityMaxChars || server.size() > kIdentityMaxChars) {
    g_status.Error("identities have at most 36 characters: " + app + ", " + server);
    return 2;
  }
  const std::string pipe = app + "#" + server + "_pipe";
  int64_t other = -1;
  if (PLEXA2::PipeServerProcess(pipe.c_str(), &other)) {
    g_status.Error(IdentitiesTaken(app, server, pipe, other));
    return 2;
  }

  // The framework services, living until the process ends.
  static auto* factory = new plexa::reference::MessageFactory();
  static auto* pack = new plexa::reference::PackService();
  static auto* core = new plexa::reference::Core();
  static auto* bus = new plexa::reference::Bus(*factory);

  // 1. Load the module and read its info record.
  std::vector<std::string> candidates;
  if (!opt.module.empty()) {
    candidates.push_back(opt.module);
  } else {
    candidates.push_back(PLEXA2::JoinPath(exe_dir, kModuleFile));
    candidates.push_back(PLEXA2::JoinPath(PLEXA2::JoinPath(PLEXA2::JoinPath(exe_dir, ".."), "mproxy"), kModuleFile));
#ifdef MPROXY_INSTALLED_MODULE_DIR
    candidates.push_back(PLEXA2::JoinPath(PLEXA2::JoinPath(exe_dir, MPROXY_INSTALLED_MODULE_DIR), kModuleFile));
#endif
  }
  std::string module_path;
  for (const std::string& c : candidates) {
    if (PLEXA2::FileExists(c)) {
      module_path = c;
      break;
    }
  }
  if (module_path.empty()) {
    std::string tried;
    for (const std::string& c : candidates) tried += (tried.empty() ? "" : " nor ") + c;
    g_status.Error("no proxy module at " + tried + "; give --module PATH");
    return 2;
  }
  static auto* module = new PLEXA2::Module();  // never unloaded
  if (!module->Load(module_path)) {
    g_status.Error("cannot load " + module_path + ": " + module->error());
    return 2;
  }
  auto info_func = reinterpret_cast<PluginInfoFunc>(module->Symbol("GetMProxyInfo"));
  PluginInfo info{};
  if (info_func == nullptr || info_func(0, &info) != 1 || info.serviceId == nullptr ||
      info.instanceFunc == nullptr || info.initFunc == nullptr) {
    g_status.Error(module_path + " is not a plexa plug-in (no usable GetMProxyInfo)");
    return 2;
  }
  g_status.Info("loaded " + module_path + ": service " + info.serviceId + ", version " +
                std::to_string(info.version) + ", built " + (info.buildTime ? info.buildTime : "?"));
  if (info.dependFunc != nullptr) {
    const char* depends = info.dependFunc(nullptr);
    g_status.Info(std::string("it depends on ") + (depends ? depends : "nothing"));
  }

  // 2. The instance and its facets.
  IKnown* instance = info.instanceFunc();
  if (instance == nullptr) {
    g_status.Error("the plug-in gave no instance");
    return 2;
  }
  auto* service = Facet<IMessageService>(instance, plexa_id::kMessageService);
  auto* ioc = Facet<IIoC>(instance, plexa_id::kIoC);
  auto* manager = Facet<IManager>(instance, plexa_id::kManager);
  if (service == nullptr || ioc == nullptr || manager == nullptr) {
    g_status.Error("the instance lacks a facet (message service, IoC or manager)");
    return 2;
  }

  // 3. Services and configuration.
  ioc->SetDependService(plexa_id::kCore, core);
  ioc->SetDependService(plexa_id::kPackService, pack);
  ioc->SetDependService(plexa_id::kMessageFactory, factory);
  ioc->SetDependService(plexa_id::kLog, g_status.log());
  ioc->SetConfig("plugin", &plugin);
  ioc->SetConfig("pub", &pub);
  // The sender and the service name.
  if (bus->Attach(service) != 0) {
    g_status.Error("the bus refused the proxy");
    return 2;
  }
  service->SetName(opt.name.c_str());

  // The bus across machines, when a broker is named.
  plexa_host::NatsLinkConfig nats_config{opt.nats, opt.nats_auth, app, server, opt.name,
                                         std::atoi(args.GetAttribute("thread_num"))};
  std::string nats_error;
  // Never destroyed, like the bus: a worker may still answer after the stop.
  plexa_host::NatsLink* nats = plexa_host::StartNatsLink(nats_config, *bus, *factory, [](bool error, const std::string& text) {
    error ? g_status.Error("nats: " + text) : g_status.Info("nats: " + text);
  }, &nats_error).release();
  if (!nats_error.empty()) {
    g_status.Error(nats_error);
    return 2;
  }

  // The core routes management requests to the proxy and the samples.
  // The plug-in "host" tells tools which plug-ins there are and their functions.
  static auto* carried = new plexa_host::HostPlugin(*core, *pack);
  carried->CarrySelfDescribing(info.serviceId, manager, "the management proxy, from " + module_path);
  plexa_host::CarrySamplePlugins(*carried, started);

  // 4. Init, 5. start, then the bus acknowledges the registration.
  if (info.initFunc(instance, nullptr) != 0) {
    g_status.Error("MProxyInit failed");
    return 2;
  }
  if (manager->OnEvent(1, 0, 0, nullptr) != 0) {
    g_status.Error("the proxy refused to start (OnEvent 1)");
    return 2;
  }
  const std::string not_served = ConfirmPipeServed(app, server, pipe);
  if (!not_served.empty()) {
    g_status.Error(not_served);
    manager->OnEvent(2, 0, 0, nullptr);
    GiveStopGrace(*factory, *bus);
    bus->Stop();
    return 2;
  }
  if (bus->WaitRegistrations(1, 5000)) {
    g_status.Info("registered on the bus as " + bus->LastServiceName() + " of " + bus->LastServerIdentity());
  } else {
    g_status.Error("no registration seen within 5 s; serving anyway");
  }

  auto stop_listener = std::make_unique<PLEXA2::NamedStopListener>(StopName(app, server));
  if (!stop_listener->Problem().empty()) {
    g_status.Error(stop_listener->Problem() + ": `plexa-host --stop` cannot reach this host (Ctrl-C still stops it)");
  }

  Feeder feeder(*bus, *factory, *pack, service, opt.feed);
  if (opt.feed > 0) feeder.Start();
  g_status.Info("serving: application " + app + ", server " + server + ", pipe " + pipe + ", " +
                args.GetAttribute("thread_num") + " workers, pid " +
                std::to_string(PLEXA2::ProcessId()) +
                (opt.feed > 0 ? ", feeding " + std::to_string(opt.feed) + " requests/s" : ""));

  // A line a second on standard output (and now and then standard error),
  // which `mproxyctl output` shows once redirected. The main thread waits
  // for the stop between lines.
  for (int64_t tick = 1; !PLEXA2::StopSignal::WaitFor(1000); ++tick) {
    std::string line = "plexa-host " + app + "/" + server + ": up " + std::to_string(tick) + " s";
    if (opt.feed > 0) {
      line += ", remote requests " + std::to_string(feeder.sent()) + " sent, " +
              std::to_string(feeder.answered()) + " answered, " + std::to_string(feeder.busy()) + " busy";
    }
    PLEXA2::WriteStdOutput(line + "\n");
    if (tick % 5 == 0) PLEXA2::WriteStdError("plexa-host: (standard error) still serving\n");
  }

  g_status.Info("stop requested");
  feeder.Join();
  stop_listener.reset();
  if (nats) nats->StopIntake();
  int32_t stopped = manager->OnEvent(2, 0, 0, &OnStopProgress);
  if (!GiveStopGrace(*factory, *bus)) {
    g_status.Error("the proxy still had " + std::to_string(MessagesInHand(*factory)) +
                   " request(s) in hand " + std::to_string(kStopGraceMs) +
                   " ms after the stop; exiting without their answers");
  }
  bus->Stop();
  g_status.Info("stopped (OnEvent 2 gave " + std::to_string(stopped) + "); remote requests " +
                std::to_string(feeder.sent()) + " sent, " + std::to_string(feeder.answered()) + " answered");
  return stopped == 0 ? 0 : 2;
}

int AskToStop(const Options& opt) {
  const std::string app = opt.app.empty() ? "demo#1" : opt.app;
  const std::string server = opt.server.empty() ? "host#1" : opt.server;
  switch (PLEXA2::RequestNamedStop(StopName(app, server))) {
    case PLEXA2::NamedStop::kAsked:
      std::printf("plexa-host: asked the host %s / %s to stop\n", app.c_str(), server.c_str());
      return 0;
    case PLEXA2::NamedStop::kNobody:
      std::fprintf(stderr, "plexa-host: no running host with application %s and server %s\n", app.c_str(),
                   server.c_str());
      return 2;
    case PLEXA2::NamedStop::kUnsupported:
      break;
  }
  std::fprintf(stderr, "plexa-host: on Linux stop the host with Ctrl-C or `kill -TERM <pid>`"
                       " (the pid is in its log)\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (a == "--stop") {
      opt.stop = true;
    } else if (a == "--app" || a == "--server") {
      std::string name, id;
      if (!value(&v) || !SplitIdentity(v, &name, &id)) return Usage(a + " needs NAME#ID");
      (a == "--app" ? opt.app : opt.server) = v;
    } else if (a == "--workers") {
      if (!value(&v) || v.empty() || v.find_first_not_of("0123456789") != std::string::npos ||
          v.size() > 2 || std::atoi(v.c_str()) < 1 || std::atoi(v.c_str()) > 20) {
        return Usage("--workers needs a number from 1 to 20");
      }
      opt.workers = v;
    } else if (a == "--feed") {
      if (!value(&v) || v.empty() || v.find_first_not_of("0123456789") != std::string::npos ||
          v.size() > 5 || std::atoi(v.c_str()) < 1 || std::atoi(v.c_str()) > 10000) {
        return Usage("--feed needs a rate from 1 to 10000 requests per second");
      }
      opt.feed = std::atoi(v.c_str());
    } else if (a == "--nats" || a == "--nats-auth") {
      if (!value(&v) || v.empty()) return Usage(a + " needs a value");
      (a == "--nats" ? opt.nats : opt.nats_auth) = v;
    } else if (a == "--name" || a == "--config" || a == "--module" || a == "--log") {
      if (!value(&v) || v.empty()) return Usage(a + " needs a value");
      (a == "--name" ? opt.name : a == "--config" ? opt.config : a == "--module" ? opt.module : opt.log) = v;
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (opt.stop) return AskToStop(opt);
  // Before any thread exists, so that every thread sees the handlers' state.
  PLEXA2::StopSignal::Install();
  return Run(opt);
}
