// plexa-host: a small host of the plexa framework with the management proxy
// loaded as a plug-in, the way a real server process carries it.
//
// Start-up, in the order the framework drives a plug-in: load the module by
// path, read its info record, obtain the instance and its three facets,
// inject the services (core, packet service, message factory, log) and the
// "plugin" and "pub" configuration, attach it to the bus (its sender) and
// name it, MProxyInit, OnEvent(1), and wait for the bus to acknowledge the
// registration; HostedPlugin (framework/reference/hosted_plugin.h) does the
// plug-in's steps, and Run names the host's own around them. At Ctrl-C /
// SIGTERM (Windows: console control events, or the stop event `--stop`
// sets) the main thread stops it with OnEvent(2) and prints the progress it
// reports.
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

#include "CLI/CLI.hpp"
#include "framework/plugin.h"
#include "framework/reference/hosted_plugin.h"
#include "framework/reference/reference.h"
#include "framework/services.h"
#include "os/p_proc.h"
#include "tools/plexa-host/nats_link.h"
#include "tools/plexa-host/sample_plugins.h"

namespace {

using plexa::reference::ConfigNode;

constexpr char kDescription[] =
    "Runs a plexa host with the management proxy (mproxy) loaded as a plug-in and the sample "
    "plug-ins echo, clock and work, until Ctrl-C or SIGTERM; its plug-in host lists the plug-ins "
    "and their functions.";

// The exit codes, one table: the help footer prints it, and the docs test
// compares it with the man page.
enum Exit : int { kStopped = 0, kUsage = 1, kStartFailed = 2 };
struct ExitCode {
  Exit code;
  const char* meaning;
  const char* detail;
};
constexpr ExitCode kExitCodes[] = {
    {kStopped, "stopped cleanly", ""},
    {kUsage, "usage error", ""},
    {kStartFailed, "start-up failed", "the message and the log tell why"},
};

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
  std::vector<std::string> nats_read;  // --nats-read PLUGIN:FUNCTION[,...]
  int64_t nats_max_request = 16384;
  int64_t nats_max_queued = 4194304;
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

int Fail(const std::string& why) {
  g_status.Error(why);
  return kStartFailed;
}

// Logs why a start-up step failed; false.
bool StepFailed(const std::string& why) {
  g_status.Error(why);
  return false;
}

// The proxy's configuration: the file first, the options over it, defaults
// last. Lives until the process ends: the proxy keeps the nodes.
struct Setup {
  ConfigNode* root = new ConfigNode("root");
  ConfigNode* plugin = &root->Child("plugin");
  ConfigNode* pub = &root->Child("pub");
  std::string app, server, pipe, workers;
};

// Sets the identity |given| (NAME#ID), else keeps the configured one, else
// takes |fallback|.
void SetIdentity(ConfigNode& app_info, const std::string& given, const char* name_key,
                 const char* id_key, const char* fallback) {
  std::string name, id;
  if (!given.empty()) {
    SplitIdentity(given, &name, &id);
  } else if (app_info.GetAttribute(name_key) == nullptr || app_info.GetAttribute(id_key) == nullptr) {
    SplitIdentity(fallback, &name, &id);
  } else {
    return;
  }
  app_info.SetAttribute(name_key, name).SetAttribute(id_key, id);
}

// "" when the configuration holds, else why not.
std::string Configure(const Options& opt, Setup* setup) {
  std::string error;
  if (!opt.config.empty() && !plexa::reference::LoadConfigFile(opt.config, *setup->root, &error)) {
    return "configuration " + opt.config + ": " + error;
  }
  ConfigNode& args = setup->plugin->Child("args");
  ConfigNode& app_info = setup->pub->Child("AppInfo");
  SetIdentity(app_info, opt.app, "AppName", "AppID", "demo#1");
  SetIdentity(app_info, opt.server, "SvrName", "SvrID", "host#1");
  if (!opt.workers.empty() || args.GetAttribute("thread_num") == nullptr) {
    args.SetAttribute("thread_num", opt.workers.empty() ? "2" : opt.workers);
  }
  setup->workers = args.GetAttribute("thread_num");
  setup->app = std::string(app_info.GetAttribute("AppName")) + "#" + app_info.GetAttribute("AppID");
  setup->server = std::string(app_info.GetAttribute("SvrName")) + "#" + app_info.GetAttribute("SvrID");
  setup->pipe = setup->app + "#" + setup->server + "_pipe";
  // The proxy would cut longer identities, and tools addressing the full
  // ones would then get no answer: refuse them here instead.
  if (setup->app.size() > kIdentityMaxChars || setup->server.size() > kIdentityMaxChars) {
    return "identities have at most 36 characters: " + setup->app + ", " + setup->server;
  }
  int64_t other = -1;
  if (PLEXA2::PipeServerProcess(setup->pipe.c_str(), &other)) {
    return IdentitiesTaken(setup->app, setup->server, setup->pipe, other);
  }
  return std::string();
}

// The framework services, living until the process ends: the proxy keeps
// plain pointers to them, and a worker may still use them after the stop.
struct Framework {
  plexa::reference::MessageFactory* factory = new plexa::reference::MessageFactory();
  plexa::reference::PackService* pack = new plexa::reference::PackService();
  plexa::reference::Core* core = new plexa::reference::Core();
  plexa::reference::Bus* bus = new plexa::reference::Bus(*factory);
};

// The proxy module: --module, else next to the program, then ../mproxy/,
// then the installed module directory. "" when none is there.
std::string FindModule(const Options& opt, std::string* tried) {
  const std::string exe_dir = PLEXA2::ExecutableDir();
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
  for (const std::string& c : candidates) {
    if (PLEXA2::FileExists(c)) return c;
    *tried += (tried->empty() ? "" : " nor ") + c;
  }
  return std::string();
}

// Loads the proxy module and logs what it says of itself.
bool LoadProxy(const Options& opt, plexa::reference::HostedPlugin& proxy) {
  std::string tried;
  const std::string path = FindModule(opt, &tried);
  if (path.empty()) return StepFailed("no proxy module at " + tried + "; give --module PATH");
  if (!proxy.Load(path, "GetMProxyInfo")) return StepFailed(proxy.error());
  const PluginInfo& info = proxy.info();
  g_status.Info("loaded " + path + ": service " + info.serviceId + ", version " +
                std::to_string(info.version) + ", built " + (info.buildTime ? info.buildTime : "?"));
  if (info.dependFunc != nullptr) {
    const char* depends = info.dependFunc(nullptr);
    g_status.Info(std::string("it depends on ") + (depends ? depends : "nothing"));
  }
  return true;
}

// The services, the configuration, the bus as the sender, and the name.
bool WireProxy(const Options& opt, const Setup& setup, Framework& fw,
               plexa::reference::HostedPlugin& proxy) {
  plexa::reference::PluginServices services;
  services.core = fw.core;
  services.pack = fw.pack;
  services.factory = fw.factory;
  services.log = g_status.log();
  services.plugin = setup.plugin;
  services.pub = setup.pub;
  services.attach = [&fw](IMessageService* s) { return fw.bus->Attach(s); };
  services.name = opt.name;
  return proxy.Wire(services) || StepFailed(proxy.error());
}

// The bus across machines, when a broker is named. Never destroyed, like
// the bus: a worker may still answer after the stop. False when the
// settings are unusable.
bool StartNats(const Options& opt, const Setup& setup, Framework& fw, const PluginInfo& module,
               plexa_host::NatsLink** link) {
  plexa_host::NatsLinkConfig config;
  config.urls = opt.nats;
  config.auth_file = opt.nats_auth;
  config.app = setup.app;
  config.server = setup.server;
  config.service = opt.name;
  config.workers = std::atoi(setup.workers.c_str());
  config.module_version = std::to_string(module.version);
  config.read_only = opt.nats_read;
  config.max_request_bytes = opt.nats_max_request;
  config.max_queued_bytes = opt.nats_max_queued;
  std::string error;
  *link = plexa_host::StartNatsLink(config, *fw.bus, *fw.factory, [](bool is_error, const std::string& text) {
    is_error ? g_status.Error("nats: " + text) : g_status.Info("nats: " + text);
  }, &error).release();
  return error.empty() || StepFailed(error);
}

// The core routes management requests to the proxy and the samples; the
// plug-in "host" tells tools which plug-ins there are and their functions.
void CarryPlugins(Framework& fw, const plexa::reference::HostedPlugin& proxy,
                  std::chrono::steady_clock::time_point started) {
  static auto* carried = new plexa_host::HostPlugin(*fw.core, *fw.pack);
  carried->CarrySelfDescribing(proxy.info().serviceId, proxy.manager(),
                               "the management proxy, from " + proxy.origin());
  plexa_host::CarrySamplePlugins(*carried, started);
}

// Serves until the stop: a line a second on standard output (and now and
// then standard error), which `mproxyctl output` shows once redirected.
void Serve(const Options& opt, const Setup& setup, Feeder& feeder) {
  g_status.Info("serving: application " + setup.app + ", server " + setup.server + ", pipe " +
                setup.pipe + ", " + setup.workers + " workers, pid " + std::to_string(PLEXA2::ProcessId()) +
                (opt.feed > 0 ? ", feeding " + std::to_string(opt.feed) + " requests/s" : ""));
  // Each status line costs the process a wake-up and a write (60-90 us into
  // a file): once a second only where someone watches, a terminal; every
  // 5 s into a file, a journal or a tool's output tap.
  const int64_t period_s = PLEXA2::IsTerminal(1) ? 1 : 5;
  for (int64_t tick = 1; !PLEXA2::StopSignal::WaitFor(static_cast<uint32_t>(period_s * 1000)); ++tick) {
    std::string line =
        "plexa-host " + setup.app + "/" + setup.server + ": up " + std::to_string(tick * period_s) + " s";
    if (opt.feed > 0) {
      line += ", remote requests " + std::to_string(feeder.sent()) + " sent, " +
              std::to_string(feeder.answered()) + " answered, " + std::to_string(feeder.busy()) + " busy";
    }
    PLEXA2::WriteStdOutput(line + "\n");
    if (tick % 5 == 0) PLEXA2::WriteStdError("plexa-host: (standard error) still serving\n");
  }
  g_status.Info("stop requested");
}

// OnEvent(2), the grace for the requests in hand, then the bus stops.
// OnEvent(2)'s result.
int32_t StopProxy(plexa::reference::HostedPlugin& proxy, Framework& fw, ProgressFunc progress) {
  int32_t stopped = proxy.Stop(progress);
  if (!GiveStopGrace(*fw.factory, *fw.bus)) {
    g_status.Error("the proxy still had " + std::to_string(MessagesInHand(*fw.factory)) +
                   " request(s) in hand " + std::to_string(kStopGraceMs) +
                   " ms after the stop; exiting without their answers");
  }
  fw.bus->Stop();
  return stopped;
}

int Run(const Options& opt) {
  const auto started = std::chrono::steady_clock::now();
  OpenStatusLog(opt);
  static auto* setup = new Setup();
  const std::string problem = Configure(opt, setup);
  if (!problem.empty()) return Fail(problem);
  static auto* fw = new Framework();
  static auto* proxy = new plexa::reference::HostedPlugin();  // its module is never unloaded
  plexa_host::NatsLink* nats = nullptr;
  if (!LoadProxy(opt, *proxy) || !WireProxy(opt, *setup, *fw, *proxy) ||
      !StartNats(opt, *setup, *fw, proxy->info(), &nats)) {
    return kStartFailed;
  }
  CarryPlugins(*fw, *proxy, started);
  if (!proxy->Init() || !proxy->Start()) return Fail(proxy->error());
  const std::string not_served = ConfirmPipeServed(setup->app, setup->server, setup->pipe);
  if (!not_served.empty()) {
    g_status.Error(not_served);
    StopProxy(*proxy, *fw, nullptr);
    return kStartFailed;
  }
  if (fw->bus->WaitRegistrations(1, 5000)) {
    g_status.Info("registered on the bus as " + fw->bus->LastServiceName() + " of " + fw->bus->LastServerIdentity());
  } else {
    g_status.Error("no registration seen within 5 s; serving anyway");
  }
  auto stop_listener = std::make_unique<PLEXA2::NamedStopListener>(StopName(setup->app, setup->server));
  if (!stop_listener->Problem().empty()) {
    g_status.Error(stop_listener->Problem() + ": `plexa-host --stop` cannot reach this host (Ctrl-C still stops it)");
  }
  Feeder feeder(*fw->bus, *fw->factory, *fw->pack, proxy->service(), opt.feed);
  if (opt.feed > 0) feeder.Start();
  Serve(opt, *setup, feeder);
  feeder.Join();
  stop_listener.reset();
  if (nats) nats->StopIntake();
  const int32_t stopped = StopProxy(*proxy, *fw, &OnStopProgress);
  g_status.Info("stopped (OnEvent 2 gave " + std::to_string(stopped) + "); remote requests " +
                std::to_string(feeder.sent()) + " sent, " + std::to_string(feeder.answered()) + " answered");
  return stopped == 0 ? kStopped : kStartFailed;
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

// Identities are NAME#ID.
std::string CheckIdentity(const std::string& value) {
  std::string name, id;
  return SplitIdentity(value, &name, &id) ? "" : "needs NAME#ID, not " + value;
}

// A whole number from |low| to |high|, written in digits only.
CLI::Validator WholeNumber(int low, int high) {
  return CLI::Validator(
      [low, high](const std::string& v) -> std::string {
        const bool digits = !v.empty() && v.size() <= 6 && v.find_first_not_of("0123456789") == std::string::npos;
        if (digits && std::atoi(v.c_str()) >= low && std::atoi(v.c_str()) <= high) return "";
        return "needs a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ", not " + v;
      },
      "");
}

std::string Footer() {
  std::string text =
      "Options take their value as --app=qa#1 or --app qa#1. docs/man/plexa-host.1 is the manual.\n"
      "\n"
      "Exit codes:\n";
  for (const ExitCode& e : kExitCodes) {
    text += "  " + std::to_string(e.code) + "  " + e.meaning + (*e.detail ? std::string(" (") + e.detail + ")" : "") + "\n";
  }
  return text;
}

// Parses the command line into |opt|; false with |exit_code| set when the
// program ends here (help, or a usage error).
bool ParseCommandLine(int argc, char** argv, Options* opt, int* exit_code) {
  CLI::App app{kDescription, "plexa-host"};
  app.footer(Footer());
  app.add_option("--app", opt->app, "application identity (default demo#1)")->check(CheckIdentity)->type_name("NAME#ID");
  app.add_option("--server", opt->server, "server identity (default host#1)")->check(CheckIdentity)->type_name("NAME#ID");
  app.add_option("--workers", opt->workers, "proxy worker threads, 1 to 20 (default 2)")->check(WholeNumber(1, 20))->type_name("N");
  app.add_option("--name", opt->name, "the proxy's service name on the bus (default mproxy), at most 261 bytes")
      ->check(CLI::Validator(
          [](const std::string& v) -> std::string {
            // The proxy keeps 261 bytes of it: a longer one would be served
            // cut and advertised whole.
            if (v.empty()) return "needs a name";
            return v.size() <= 261 ? "" : "is " + std::to_string(v.size()) + " bytes long; the proxy takes at most 261";
          },
          ""))
      ->type_name("NAME");
  app.add_option("--config", opt->config,
                 "configuration text: [plugin/args] thread_num, and [pub/AppInfo] AppName, AppID, SvrName, "
                 "SvrID; options given on the command line win")->type_name("PATH");
  app.add_option("--module", opt->module, "the proxy module (default: next to this program, then ../mproxy/)")->type_name("PATH");
  app.add_option("--log", opt->log,
                 "status log (default: $LOGS_DIRECTORY of a service, else the user's state directory, "
                 "~/.local/state/plexa or %LOCALAPPDATA%\\plexa; plexa-host-APP-SERVER.log)")->type_name("PATH");
  app.add_option("--feed", opt->feed, "send RATE remote management requests per second (1 to 10000) over the bus to the proxy")
      ->check(WholeNumber(1, 10000))->type_name("RATE");
  app.add_option("--nats", opt->nats,
                 "serve the proxy over the NATS broker(s) at URL (nats://HOST:PORT, tls://HOST:PORT); default "
                 "PLEXA_NATS_URL; without either the in-process bus only")->type_name("URL[,URL...]");
  app.add_option("--nats-auth", opt->nats_auth,
                 "broker credentials: user = NAME and password = SECRET, or token = SECRET; ca = PEM for tls:// "
                 "(default: PLEXA_NATS_USER, PLEXA_NATS_PASSWORD, PLEXA_NATS_TOKEN, PLEXA_NATS_CA)")->type_name("FILE");
  app.add_option("--nats-read", opt->nats_read,
                 "over NATS, plug-in functions the read level reaches besides the proxy's 0, 1 and 2 and the host's "
                 "own lists: PLUGIN:FUNCTION[,PLUGIN:FUNCTION...]; everything else needs the admin level")
      ->type_name("LIST");
  app.add_option("--nats-max-request", opt->nats_max_request,
                 "over NATS, the largest request taken, in bytes (default 16384); larger ones are refused unread")
      ->check(CLI::Range(int64_t{64}, int64_t{1048576}))
      ->type_name("BYTES");
  app.add_option("--nats-max-queued", opt->nats_max_queued,
                 "over NATS, the bytes of requests held for the workers at most (default 4194304); beyond, the busy "
                 "answer")
      ->check(CLI::Range(int64_t{1024}, int64_t{1073741824}))
      ->type_name("BYTES");
  app.add_flag("--stop", opt->stop, "ask the running host with these identities to stop (Windows; on Linux send SIGTERM to its pid)");
  for (CLI::Option* o : app.get_options()) {
    // An empty value is no value: "--name=" is refused as "--name" alone is.
    if (o->get_expected_min() > 0) o->check(CLI::Validator([](const std::string& v) { return v.empty() ? "needs a value" : ""; }, ""));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    *exit_code = app.exit(e);
    return false;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "plexa-host: %s\nsee plexa-host --help\n", e.what());
    *exit_code = kUsage;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int exit_code = 0;
  if (!ParseCommandLine(argc, argv, &opt, &exit_code)) return exit_code;
  if (opt.stop) return AskToStop(opt);
  // Before any thread exists, so that every thread sees the handlers' state.
  PLEXA2::StopSignal::Install();
  return Run(opt);
}
