// mproxyctl's frame: what every command file shares.
//
// A command lives in a file of its own (cmd_*.cc) and joins the program with
// one line at its end:
//
//   static const ctl::RegisterCommand<MetricsCommand> kRegistered(60);
//
// where MetricsCommand derives from ctl::Command: Add() puts its subcommand
// and options on the program's CLI11 App, Run() does the work once the
// command line has been parsed and returns the exit code. The number orders
// the commands in `mproxyctl --help`.
//
// A way to reach a proxy other than the local pipe (say a message bus)
// derives from ctl::Transport and joins the same way with RegisterTransport:
// its options are global (they work on every command that talks to a proxy),
// and Session::OpenChannel() hands out its Channel when its options chose it.
//
// Output: every command prints through the Session, which knows the format
// the user asked for (people: aligned tables; --json: one JSON document per
// answer, see docs/mproxyctl.schema.json; --csv: tables as CSV) and keeps the
// shape of errors the same for all commands.
//
// Thread safety: the tool is single-threaded; the registries are filled by
// static constructors before main and only read afterwards.
#ifndef MPROXY_TOOLS_MPROXYCTL_CTL_H_
#define MPROXY_TOOLS_MPROXYCTL_CTL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "framework/reference/pack.h"
#include "tools/mproxyctl/lib/local_client.h"
#include "tools/mproxyctl/lib/metrics.h"
#include "tools/mproxyctl/lib/output.h"

namespace ctl {

using Json = nlohmann::ordered_json;
using plexa::reference::Table;
using tools::CallStatus;
using tools::Fields;
using tools::Row;

// The exit codes; docs/mproxyctl.md lists them for operators.
enum Exit : int {
  kOk = 0,
  kUsage = 1,     // bad command line, or the request cannot be sent as given
  kNoProxy = 2,   // no proxy with these identities runs here
  kTimeout = 3,   // the request went in, no answer came in time
  kFailed = 4,    // the function answered return code -1
  kDenied = 5,    // the proxy's pipe or pipe directory belongs to another user
  kOther = 6,     // anything else: pipes, a malformed answer
  // A stop request ends every wait at once: 128 + the signal's number
  // (StopSignal::ExitCode): 130 for Ctrl-C (SIGINT), 143 for SIGTERM.
};

// The proxy a command talks to.
struct Target {
  std::string app;
  std::string server;
  int64_t pid = -1;       // the serving process, -1 when unknown
  std::string machine;    // where it runs, when known (over NATS: from its answer)
  bool guessed = false;   // identities defaulted, not given nor found
};

class Session;

// One way to send management requests to a proxy.
class Channel {
 public:
  virtual ~Channel() = default;
  // Runs |function| of |plugin| with |fields|, waiting at most |timeout_ms|.
  // kOk means an answer arrived (its return code may be -1); otherwise
  // |error| says what went wrong.
  virtual CallStatus Call(const std::string& plugin, int32_t function, const Fields& fields,
                          uint32_t timeout_ms, Table* answer, std::string* error) = 0;
  // What a time-out means on this channel, said first in its message.
  virtual std::string TimeoutAdvice() const = 0;
  // Reports a failed Call the channel's own way and returns the exit code;
  // -1 leaves it to the Session's report of |status|.
  virtual int ReportFailure(Session& session, CallStatus status, const std::string& error) const { return -1; }
  // Who answered the last call, where the channel can tell more than the
  // target it was opened for: fills |target| and returns true.
  virtual bool Answerer(Target* target) const { return false; }
};

class Command {
 public:
  virtual ~Command() = default;
  // Adds the subcommand, with its own options, to |app| and returns it.
  virtual CLI::App* Add(CLI::App& app) = 0;
  // Runs the command after parsing; returns the exit code.
  virtual int Run(Session& session) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Adds the transport's global options to the program.
  virtual void AddOptions(CLI::App& app) = 0;
  // True when the parsed options chose this transport.
  virtual bool Chosen() const = 0;
  // A channel to |target|, or null with |error| set.
  virtual std::unique_ptr<Channel> Open(const Target& target, std::string* error) = 0;
  // Once chosen: finds the target the transport's own way (true), or
  // reports why not (false, |exit_code| set). By default the identities as
  // given.
  virtual bool Resolve(Session& session, Target* target, int* exit_code);
  // Once chosen: `ps` the transport's own way; -1 leaves it to the local list.
  virtual int Ps(Session& session) { return -1; }
  // Once chosen: the proxies `metrics` and `serve-metrics` ask and how, or
  // null with the failure reported (|exit_code| set).
  virtual std::unique_ptr<tools::MetricsSource> Metrics(Session& session, int* exit_code) = 0;
  // After the command: frees what the transport holds (its connections and
  // their threads) before the process exits.
  virtual void Shutdown() {}
};
// The transport the options chose, or null (the local pipe).
Transport* ChosenTransport();
// Shutdown of every transport: once, after the command has ended.
void ShutdownTransports();

void AddCommand(int order, std::unique_ptr<Command> command);
void AddTransport(std::unique_ptr<Transport> transport);
// For main: the registered commands in their order, and the transports'
// options added to |app|.
std::vector<Command*> Commands();
void AddTransportOptions(CLI::App& app);

template <class T>
struct RegisterCommand {
  explicit RegisterCommand(int order) { AddCommand(order, std::make_unique<T>()); }
};
template <class T>
struct RegisterTransport {
  RegisterTransport() { AddTransport(std::make_unique<T>()); }
};

enum class Format { kHuman, kJson, kCsv };
// How JSON documents give the rows of an answer: objects keyed by column
// (numbers as numbers where the schema says so), or the older positional
// arrays of texts that scripts written before may read.
enum class RowForm { kObject, kArray };

// Global options, the target, and the printing of every command.
class Session {
 public:
  // Global options, set by parsing.
  std::string app, server;
  int64_t pid = -1;
  uint32_t timeout_ms = 5000;
  bool json = false;
  bool csv = false;
  bool vertical = false;
  std::string json_rows = "object";  // --json-rows: object or array
  std::string command;  // the subcommand that runs, for the JSON documents

  Format format() const { return json ? Format::kJson : csv ? Format::kCsv : Format::kHuman; }
  RowForm row_form() const { return json_rows == "array" ? RowForm::kArray : RowForm::kObject; }

  // Finds the proxy to talk to from --app, --server and --pid and the
  // proxies that run here. On failure prints the reason (with the proxies
  // found and what to do) and returns false with |exit_code| set.
  bool ResolveTarget(int* exit_code);
  const Target& target() const { return target_; }
  // Finds the target (ResolveTarget) and opens a channel to it: the chosen
  // transport's, else the local pipe. Null with the failure reported and
  // |exit_code| set.
  std::unique_ptr<Channel> OpenChannel(int* exit_code);

  // One request, with the failure reported; kOk or the exit code.
  int Ask(Channel& channel, const std::string& plugin, int32_t function, const Fields& fields,
          Table* answer);
  // Reports an answer whose return code is -1 (the plug-in's error_info
  // first) and returns kFailed.
  int FunctionFailed(const std::string& plugin, int32_t function, const Table& answer);
  // Prints an answer in the chosen format.
  void PrintAnswer(const std::string& plugin, int32_t function, const Table& answer);

  // A JSON document with the fields every document has: command, time,
  // exit_code, error (null), app and server of the target.
  Json Document(int exit_code = kOk) const;
  // Prints |doc| as one line of JSON on standard output.
  void PrintJson(const Json& doc);
  // A table in the chosen human or CSV form.
  void PrintTable(const Row& header, const std::vector<Row>& rows);
  // Text to standard output as it is. False once standard output is gone
  // (a closed pipe, as after `| head -1`).
  bool Out(const std::string& text);
  bool out_closed() const { return out_closed_; }
  // A message line "mproxyctl: TEXT" on standard error.
  void Note(const std::string& text) const;

  // Reports a failure and returns |code|: the text (and |hints|, one line
  // each) on standard error; with --json also one error document on
  // standard output, with |extra| merged into it.
  int Fail(int code, const std::string& kind, const std::string& text,
           const std::vector<std::string>& hints = {}, const Json& extra = Json::object());
  int FromStatus(CallStatus status, const std::string& error);
  // Reports a wait that a stop request ended ("stopped by SIGTERM " and
  // |error|, which says what it was doing: "waiting for ..."); returns
  // StopSignal::ExitCode().
  int Stopped(const std::string& error);
  // FromStatus, with the channel's advice on a time-out.
  int Report(const Channel& channel, CallStatus status, const std::string& error);

 private:
  Target target_;
  std::string answerer_told_;  // the answering process the plain output last named
  bool out_closed_ = false;
};

// The version of docs/mproxyctl.schema.json that the documents follow.
constexpr int kSchemaVersion = 2;

// The answer as a JSON object (plugin, function, return_code, columns, rows),
// its rows in |form|.
Json AnswerJson(const std::string& plugin, int32_t function, const Table& answer, RowForm form);
// The keys of the object form of |answer|'s rows: the column names, a name
// that repeats followed by #2, #3... so that no cell is lost.
std::vector<std::string> RowKeys(const Table& answer);
// One row's |cells| in |form|: an object keyed by |keys|, or an array.
Json RowJson(const std::vector<std::string>& keys, const std::vector<Json>& cells, RowForm form);
Row Header(const Table& answer);

// The time now as "2026-12-23T15:20:01.123Z".
std::string UtcNow();

}  // namespace ctl

#endif  // MPROXY_TOOLS_MPROXYCTL_CTL_H_
