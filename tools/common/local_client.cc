// The local-channel client; see local_client.h.
#include "tools/common/local_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/esb.h"
#include "framework/host/message.h"
#include "tools/common/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tools {

namespace {

constexpr char kPipeSuffix[] = "_pipe";
// The literal is split after each \0 because a digit right behind it would be read as part of an
// octal escape ("\05" is one byte).
constexpr char kHeartbeat[] = "3=2\0" "5=33\0" "11=-1";
// Counts the literal's own closing NUL: 4 bytes for "3=2" with its NUL, 5 for "5=33" with its NUL,
// 5 for "11=-1" and the final NUL make 15.
constexpr uint32_t kHeartbeatLength = 15;
// The answer carries the request's items back; this tag (the framework's
// correlation tag) tells our answer from a late one to an earlier request.
constexpr int32_t kSequenceTag = 4;
constexpr int32_t kRequestPacketVersion = 2;

bool IsPermissionError(int32_t error) {
#ifdef _WIN32
  return error == ERROR_ACCESS_DENIED;
#else
  return error == EACCES || error == EPERM;
#endif
}

// Whole milliseconds until |deadline|, never negative: the clamp keeps a passed deadline from
// turning into a huge unsigned wait. The cast truncates, so less than 1 ms left already counts as
// 0.
uint32_t MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

}  // namespace

// Must stay in step with ParseProxyPipe, which takes this form apart: "A#1" and "S#2" give
// "A#1#S#2_pipe".
std::string ProxyPipeName(const std::string& app, const std::string& server) {
  return app + "#" + server + "_pipe";
}

std::string OutputPipeName(const std::string& app, const std::string& server) {
  return app + "#" + server + "_outpipe";
}

// False only for a name that does not end in "_pipe" or has nothing before it; an "_outpipe" name
// fails too, as its last five characters are "tpipe". True with split false means a proxy's pipe
// whose identities cannot be told from the name, so app and server stay empty.
bool ParseProxyPipe(const std::string& pipe, ProxyEntry* entry) {
  const size_t n = sizeof kPipeSuffix - 1;
  if (pipe.size() <= n || pipe.compare(pipe.size() - n, n, kPipeSuffix) != 0) return false;
  std::string base = pipe.substr(0, pipe.size() - n);
  entry->pipe = pipe;
  entry->split = false;
  entry->app.clear();
  entry->server.clear();
  // Only with exactly three '#' is the middle one surely the border between the identities:
  // "A#1#S#2" is cut at index 3 into "A#1" and "S#2".
  if (std::count(base.begin(), base.end(), '#') != 3) return true;
  size_t first = base.find('#');
  size_t second = base.find('#', first + 1);
  std::string app = base.substr(0, second);
  std::string server = base.substr(second + 1);
  // Every part must be there: "#1#S#2" or "A##S#2" would not name identities.
  size_t sh = server.find('#');
  if (first == 0 || second == first + 1 || sh == 0 || sh + 1 == server.size()) return true;
  entry->split = true;
  entry->app = app;
  entry->server = server;
  return true;
}

// False means the pipes could not be listed; true with an empty |out| means that no proxy pipe was
// found.
bool ListProxies(std::vector<ProxyEntry>* out) {
  out->clear();
  std::vector<std::string> names;
  if (!PLEXA2::ListNamedPipes(names)) return false;
  for (const std::string& name : names) {
    ProxyEntry e;
    if (ParseProxyPipe(name, &e)) out->push_back(e);
  }
  return true;
}

// Opens nothing: the first Call makes the answer pipe and the connection, and later calls reuse
// both.
LocalClient::LocalClient(std::string app, std::string server)
    : app_(std::move(app)), server_(std::move(server)) {}

LocalClient::~LocalClient() = default;

// Serves the pipe on which answers arrive. Its name ends in client_no_, the number Call puts into
// each request, so the two must change together. |error| counts only when the result is not kOk: a
// refused draw leaves its text there even if a later one succeeds.
CallStatus LocalClient::Open(std::string* error) {
  // A number another tool serves right now is refused by Create; draw again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    client_no_ = RandomPositive31();
    std::string name = "esb_local_manage_client:" + std::to_string(client_no_);
    auto pipe = std::make_unique<PLEXA2::CNamedPipe>(name.c_str());
    if (pipe->Create()) {
      answer_pipe_ = std::move(pipe);
      return CallStatus::kOk;
    }
    // Another number would meet the same refusal, so this ends the draws at once.
    if (IsPermissionError(pipe->LastError())) {
      const std::string problem = PLEXA2::PipeDirectoryProblem();
      *error = "cannot serve the answer pipe " + name + ": permission denied (error " +
               std::to_string(pipe->LastError()) + "); " +
               (problem.empty() ? std::string("check the pipe directory") : problem);
      return CallStatus::kPermissionDenied;
    }
    *error = "cannot serve the answer pipe " + name + " (error " +
             std::to_string(pipe->LastError()) + ")";
  }
  return CallStatus::kFailed;
}

// Does nothing while proxy_pipe_ is set, even if the other end has gone; a caller that wants a
// fresh connection must reset it first.
CallStatus LocalClient::ConnectProxy(std::string* error) {
  if (proxy_pipe_ != nullptr) return CallStatus::kOk;
  std::string name = ProxyPipeName(app_, server_);
  auto pipe = std::make_unique<PLEXA2::CNamedPipe>(name.c_str());
  if (!pipe->Connect()) {
    int32_t e = pipe->LastError();
    const std::string problem = PLEXA2::PipeDirectoryProblem();
    // Asked before the error code is judged, so that a bad pipe directory is not reported as a
    // missing proxy.
    if (!problem.empty()) {
      *error = "cannot reach the proxy's pipe " + name + ": " + problem;
      return CallStatus::kPermissionDenied;
    }
    if (IsPermissionError(e)) {
      *error = "permission denied on the proxy's pipe " + name +
               ": the process runs as another user; run mproxyctl as that user";
      return CallStatus::kPermissionDenied;
    }
    *error = "no proxy with application " + app_ + " and server " + server_ +
             " on this machine (nobody serves the pipe " + name + ", error " +
             std::to_string(e) + ")";
    return CallStatus::kNoProxy;
  }
  proxy_pipe_ = std::move(pipe);
  return CallStatus::kOk;
}

// One request and its answer. The pipes, sequence_ and buffer_ are shared between calls without a
// lock, so a client takes one Call at a time.
CallStatus LocalClient::Call(const std::string& plugin, int32_t function, const Fields& fields,
                             uint32_t timeout_ms, plexa::host::Table* answer,
                             std::string* error) {
  using plexa::host::Message;
  // The answer pipe must be served before the request goes out, or the answer would have nowhere
  // to arrive.
  if (answer_pipe_ == nullptr) {
    CallStatus s = Open(error);
    if (s != CallStatus::kOk) return s;
  }
  CallStatus s = ConnectProxy(error);
  if (s != CallStatus::kOk) return s;

  plexa::host::Table request;
  // The table has a single row; each column is pushed together with its value, so that both lists
  // keep the same order and length.
  request.columns.push_back({"function_id", 'S', 255, 0});
  std::vector<std::string> row{std::to_string(function)};
  for (const auto& f : fields) {
    request.columns.push_back({f.first, 'S', 255, 0});
    row.push_back(f.second);
  }
  request.rows.push_back(row);
  std::string packet = plexa::host::BuildTable(pack_, kRequestPacketVersion, request);
  if (packet.empty()) {
    *error = "the request packet cannot be built (a field too long?)";
    return CallStatus::kFailed;
  }

  // Grows with each request and is not reset on a reconnect, so an answer to a timed-out request 1
  // cannot pass for the answer to request 2.
  const int32_t sequence = ++sequence_;
  Message message;
  message.Prepare(1, 1);
  message.GetItem(esb_tag::kDirection)->SetInt(1, 0);
  message.GetItem(kSequenceTag)->SetInt(sequence, 0);
  // The positions carry the meaning: application at 0, server at 2, plugin at 3.
  IEsbItem* route = message.GetItem(esb_tag::kLocalRoute);
  route->SetString(app_.c_str(), 0);
  route->SetString(server_.c_str(), 2);
  route->SetString(plugin.c_str(), 3);
  message.GetItem(esb_tag::kClientNo)->SetInt(client_no_, 0);
  message.GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  int32_t length = 0;
  const char* bytes = message.GetBuffer(&length);
  if (!proxy_pipe_->Write(bytes, static_cast<uint32_t>(length))) {
    // The proxy may have gone since the last call: one fresh connection.
    proxy_pipe_.reset();
    // Connects anew only because the reset above emptied proxy_pipe_.
    s = ConnectProxy(error);
    if (s != CallStatus::kOk) return s;
    if (!proxy_pipe_->Write(bytes, static_cast<uint32_t>(length))) {
      *error = "the request cannot be written into the pipe " + ProxyPipeName(app_, server_) +
               " (error " + std::to_string(proxy_pipe_->LastError()) + ")";
      // Dropped so that the next Call starts with a new connection.
      proxy_pipe_.reset();
      return CallStatus::kFailed;
    }
  }

  if (buffer_.empty()) buffer_.resize(PLEXA2::kPipeMaxMessage);
  // The time runs from the written request, so connecting is not counted. Skipped messages do not
  // extend it, and a |timeout_ms| of 0 times out without a read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    uint32_t left = MillisLeft(deadline);
    uint32_t count = 0;
    if (left == 0 || !answer_pipe_->Read(buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                                         count, left)) {
      if (MillisLeft(deadline) > 0) continue;  // a failed read before the deadline: keep waiting
      *error = "the proxy " + app_ + " / " + server_ + " took the request but sent no answer within " +
               std::to_string(timeout_ms) +
               " ms. A local request whose identities differ from the proxy's own gets no "
               "answer at all: check --app and --server against `mproxyctl ps` (identities are "
               "cut to 36 characters by the proxy); the function may also take longer "
               "(--timeout MS), or the process is overloaded.";
      return CallStatus::kTimeout;
    }
    if (count == kHeartbeatLength && std::memcmp(buffer_.data(), kHeartbeat, kHeartbeatLength) == 0) {
      continue;
    }
    auto reply = plexa::host::ParseStandalone(buffer_.data(), static_cast<int32_t>(count));
    if (reply == nullptr) continue;  // not a message: nothing of ours
    // Only a tag with another number rules a reply out; one without the tag is accepted.
    if (reply->HasValueAt(kSequenceTag) && reply->IntAt(kSequenceTag) != sequence) continue;
    if (reply->IntAt(esb_tag::kAck) == 33) continue;  // a heartbeat in another form
    int32_t packet_length = 0;
    Message* m = reply.get();
    const void* packet_bytes = m->GetItem(esb_tag::kPacket)->GetRawData(&packet_length, 0);
    // From here the reply is taken as ours, so a defect in it ends the call instead of waiting for
    // another message.
    if (packet_bytes == nullptr) {
      *error = "the answer carries no packet";
      return CallStatus::kFailed;
    }
    *answer = plexa::host::ReadTable(pack_, packet_bytes, packet_length);
    // |answer| has been overwritten by now, also when the packet was unreadable.
    if (!answer->ok) {
      *error = "the answer packet cannot be read";
      return CallStatus::kFailed;
    }
    return CallStatus::kOk;
  }
}

}  // namespace tools
