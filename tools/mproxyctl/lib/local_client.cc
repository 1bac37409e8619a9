// The local-channel client; see local_client.h.
#include "tools/mproxyctl/lib/local_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/esb.h"
#include "framework/reference/message.h"
#include "os/p_proc.h"
#include "tools/mproxyctl/lib/answer_parse.h"
#include "tools/mproxyctl/lib/platform.h"

namespace tools {

namespace {

constexpr int32_t kRequestPacketVersion = 2;

// A deadline already passed gives 0; without the clamp the negative difference would become a huge
// unsigned wait. Fractions are cut off, so less than a millisecond left also counts as 0.
uint32_t MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

}  // namespace

// False means the pipes could not be listed; a machine without proxies gives true and an empty
// list.
bool ListProxies(std::vector<ProxyEntry>* out) {
  out->clear();
  std::vector<std::string> names;
  if (!PLEXA2::ListNamedPipes(names)) return false;
  for (const std::string& name : names) {
    ProxyEntry e;
    if (!ParseProxyPipe(name, &e)) continue;
    // A proxy whose process is not found stays in the list; only its uptime is not looked up.
    PLEXA2::PipeServerProcess(name.c_str(), &e.pid);
    if (e.pid > 0) e.uptime_s = PLEXA2::ProcessUptimeSeconds(e.pid);
    out->push_back(e);
  }
  return true;
}

LocalClient::LocalClient(std::string app, std::string server)
    : app_(std::move(app)), server_(std::move(server)) {}

LocalClient::~LocalClient() = default;

// Serves the pipe on which answers come back, under a random client number. Call puts that number
// into each request, so client_no_ must belong to the pipe that was created.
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
    // Another number would not help against missing rights, so this ends the attempts at once.
    // Other errors draw again, up to eight times, and the last one's text is what the caller sees.
    if (PLEXA2::IsPermissionError(pipe->LastError())) {
      const std::string problem = PLEXA2::PipeDirectoryProblem();
      *error = "cannot serve the answer pipe " + name + ": " + PLEXA2::ErrorText(pipe->LastError()) + "; " +
               (problem.empty() ? std::string("check the pipe directory") : problem);
      return CallStatus::kPermissionDenied;
    }
    *error = "cannot serve the answer pipe " + name + ": " + PLEXA2::ErrorText(pipe->LastError());
  }
  return CallStatus::kFailed;
}

// Keeps one connection across calls: an open pipe is returned as it is, without a check that the
// proxy still lives. To force a fresh connection, reset proxy_pipe_ first, as Call does after a
// failed write.
CallStatus LocalClient::ConnectProxy(std::string* error) {
  if (proxy_pipe_ != nullptr) return CallStatus::kOk;
  std::string name = ProxyPipeName(app_, server_);
  auto pipe = std::make_unique<PLEXA2::CNamedPipe>(name.c_str());
  if (!pipe->Connect()) {
    int32_t e = pipe->LastError();
    // A problem with the pipe directory is reported ahead of the pipe's own error; otherwise it
    // could pass for a missing proxy.
    const std::string problem = PLEXA2::PipeDirectoryProblem();
    if (!problem.empty()) {
      *error = "cannot reach the proxy's pipe " + name + ": " + problem;
      return CallStatus::kPermissionDenied;
    }
    if (PLEXA2::IsPermissionError(e)) {
      *error = "permission denied on the proxy's pipe " + name + " (" + PLEXA2::ErrorText(e) +
               "): the process runs as another user";
      return CallStatus::kPermissionDenied;
    }
    *error = "no proxy with application " + app_ + " and server " + server_ +
             " on this machine (nobody serves the pipe " + name + ": " + PLEXA2::ErrorText(e) + ")";
    return CallStatus::kNoProxy;
  }
  proxy_pipe_ = std::move(pipe);
  return CallStatus::kOk;
}

// The request goes out through the proxy's pipe and the answer comes back through this client's
// own, so both must be open before anything is written. Messages that do not belong to this
// request are skipped until its answer, a stop request or the deadline ends the wait.
CallStatus LocalClient::Call(const std::string& plugin, int32_t function, const Fields& fields,
                             uint32_t timeout_ms, plexa::reference::Table* answer,
                             std::string* error) {
  using plexa::reference::Message;
  // This has to come before the message is built, since Open sets the client number that goes into
  // it.
  if (answer_pipe_ == nullptr) {
    CallStatus s = Open(error);
    if (s != CallStatus::kOk) return s;
  }
  plexa::reference::Table request;
  // The request is a table of one row, all texts: function 7 with a field name=x has the columns
  // function_id and name and the row "7", "x". Columns and cells are added in pairs to stay
  // aligned.
  request.columns.push_back({"function_id", 'S', 255, 0});
  std::vector<std::string> row{std::to_string(function)};
  for (const auto& f : fields) {
    request.columns.push_back({f.first, 'S', 255, 0});
    row.push_back(f.second);
  }
  request.rows.push_back(row);
  std::string packet = plexa::reference::BuildTable(pack_, kRequestPacketVersion, request);
  if (packet.empty()) {
    *error = "the request packet cannot be built (a field too long?)";
    return CallStatus::kFailed;
  }

  // The number is stored in sequence_ only once the proxy is connected, so a request refused
  // before that uses none up.
  const int32_t sequence = sequence_ + 1;
  Message message;
  message.Prepare(1, 1);
  message.GetItem(esb_tag::kDirection)->SetInt(1, 0);
  message.GetItem(kSequenceTag)->SetInt(sequence, 0);
  IEsbItem* route = message.GetItem(esb_tag::kLocalRoute);
  route->SetString(app_.c_str(), 0);
  route->SetString(server_.c_str(), 2);
  route->SetString(plugin.c_str(), 3);
  message.GetItem(esb_tag::kClientNo)->SetInt(client_no_, 0);
  message.GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  int32_t length = 0;
  const char* bytes = message.GetBuffer(&length);
  // Checked before connecting, so an oversized request never reaches the proxy's pipe.
  if (static_cast<uint32_t>(length) > kProxyReadLimit) {
    *error = "the request is " + std::to_string(length) + " bytes, more than the " +
             std::to_string(kProxyReadLimit) +
             " bytes the proxy reads of one request; it was not sent (shorten the fields)";
    return CallStatus::kTooLarge;
  }
  CallStatus s = ConnectProxy(error);
  if (s != CallStatus::kOk) return s;
  sequence_ = sequence;
  // At most two writes are tried, both with the same bytes and the same sequence number.
  if (!proxy_pipe_->Write(bytes, static_cast<uint32_t>(length))) {
    // The proxy may have gone since the last call: one fresh connection.
    proxy_pipe_.reset();
    s = ConnectProxy(error);
    if (s != CallStatus::kOk) return s;
    if (!proxy_pipe_->Write(bytes, static_cast<uint32_t>(length))) {
      *error = "the request cannot be written into the pipe " + ProxyPipeName(app_, server_) +
               ": " + PLEXA2::ErrorText(proxy_pipe_->LastError());
      // Drops the failed connection so that the next call starts with a new one.
      proxy_pipe_.reset();
      return CallStatus::kFailed;
    }
  }

  if (buffer_.empty()) buffer_.resize(PLEXA2::kPipeMaxMessage);
  // The deadline is fixed once, after the write: connecting does not count against it, and skipped
  // messages do not extend it. With 5000 ms, a heartbeat read after 1200 ms leaves 3800 ms for the
  // next read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    uint32_t left = MillisLeft(deadline);
    uint32_t count = 0;
    if (left == 0 || !answer_pipe_->Read(buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                                         count, left)) {
      // Asked before the deadline is looked at, so a wait cut short by a stop request is not
      // reported as a time-out or continued.
      if (PLEXA2::StopSignal::Requested()) {
        *error = "waiting for the answer from the proxy " + app_ + " / " + server_;
        return CallStatus::kStopped;
      }
      if (MillisLeft(deadline) > 0) continue;  // a failed read before the deadline: keep waiting
      *error = "no answer from the proxy " + app_ + " / " + server_ + " within " +
               std::to_string(timeout_ms) + " ms";
      return CallStatus::kTimeout;
    }
    // The pipe outlives a call, so the answer to an earlier request that timed out can turn up
    // here; its sequence number marks it as late.
    switch (ParseReply(pack_, buffer_.data(), count, sequence, answer)) {
      case Reply::kHeartbeat:
      case Reply::kForeign:
      case Reply::kLate:
        // Here continue goes back to the waiting loop, while the break for kAnswer leaves only the
        // switch and reaches the return below it.
        continue;  // nothing of this request's
      case Reply::kNoPacket:
        *error = "the answer carries no packet";
        return CallStatus::kFailed;
      case Reply::kBadPacket:
        *error = "the answer packet cannot be read";
        return CallStatus::kFailed;
      case Reply::kAnswer:
        break;
    }
    return CallStatus::kOk;
  }
}

}  // namespace tools
