// Writes the fuzz targets' seed corpus: make_seeds OUTPUT_DIR.
//
// Besides ordinary requests the seeds sit on the limits: messages of more
// than 32 items, raw blocks past 64 KiB, INT32_MIN, plug-in identifiers
// over 261 characters, requests of exactly the pipe thread's read size
// (10240 bytes) and one byte over, frames at and past the read size.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

void Write(const std::string& dir, const std::string& target, const std::string& name,
           const std::string& bytes) {
  const std::string folder = dir + "/" + target;
  mkdir(folder.c_str(), 0755);
  std::FILE* f = std::fopen((folder + "/" + name).c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string U16(uint32_t v) {
  return std::string(1, static_cast<char>(v & 0xFF)) + static_cast<char>((v >> 8) & 0xFF);
}

std::string Serialise(IEsbMessage* m) {
  int32_t length = 0;
  const char* bytes = m->GetBuffer(&length);
  std::string out(bytes, static_cast<size_t>(length));
  m->Release();
  return out;
}

// A local request with |extra| items besides the usual ones.
std::string LocalWithItems(fuzz::Rig& rig, int32_t client_no, const std::string& packet, int items) {
  IEsbMessage* m = rig.factory.CreateMessage();
  m->GetItem(esb_tag::kLocalRoute)->SetString(fuzz::kApp, 0);
  m->GetItem(esb_tag::kLocalRoute)->SetString(fuzz::kServer, 2);
  m->GetItem(esb_tag::kLocalRoute)->SetString("echo", 3);
  m->GetItem(esb_tag::kClientNo)->SetInt(client_no, 0);
  m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  for (int i = 0; i < items; ++i) m->GetItem(200 + i)->SetString("x", 0);
  return Serialise(m);
}

// A local echo request whose serialised form is exactly |size| bytes.
std::string LocalOfSize(fuzz::Rig& rig, size_t size) {
  for (size_t pad = size > 200 ? size - 200 : 0; pad < size; ++pad) {
    const std::string packet = plexa::reference::BuildRequest(
        rig.pack, 2, {{"function_id", "0"}, {"pad", std::string(pad, 'p')}});
    const std::string bytes = fuzz::LocalRequestBytes(rig, fuzz::kLiveClients[0], "echo", packet);
    if (bytes.size() == size) return bytes;
    if (bytes.size() > size) break;
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  fuzz::Rig& rig = fuzz::GetRig();
  using plexa::reference::BuildRequest;
  const int32_t live = fuzz::kLiveClients[0];
  const std::string echo_v1 = BuildRequest(rig.pack, 1, {{"function_id", "0"}, {"text", "hi"}});
  const std::string echo_v2 =
      BuildRequest(rig.pack, 2, {{"function_id", "0"}, {"plugin_id", "echo"}, {"fail", "1"}});
  auto own = [&](const char* function) {
    return BuildRequest(rig.pack, 2, {{"function_id", function}, {"plugin_id", "mproxy"}});
  };
  const std::string list = own("0"), status = own("1"), threads = own("2");
  const std::string connect = own("100"), disconnect = own("101");
  const std::string damaged = rig.pack.MakeDamagedPacket(1, {{"plugin_id", "echo"}});
  const std::string long_id(300, 'L');
  const std::string long_plugin =
      BuildRequest(rig.pack, 2, {{"function_id", "-2147483648"}, {"plugin_id", long_id}});
  const std::string big_packet = BuildRequest(
      rig.pack, 2, {{"function_id", "0"}, {"plugin_id", "echo"}, {"pad", std::string(70000, 'b')}});
  const std::string c0(1, '\0'), c_dying(1, '\1'), c_heartbeat(1, '\2'), c_both(1, '\3');

  // ---- whole messages ----
  Write(dir, "fuzz_parse_message", "heartbeat", std::string("3=2\0" "5=33\0" "11=-1\0", 15));
  Write(dir, "fuzz_parse_message", "local", fuzz::LocalRequestBytes(rig, live, "echo", echo_v1));
  Write(dir, "fuzz_parse_message", "registration",
        std::string("1=2\0" "2=2\0" "100.1=svr#1\0" "100.2=mproxy\0", 31));
  Write(dir, "fuzz_parse_message", "many_items", LocalWithItems(rig, live, echo_v1, 40));
  Write(dir, "fuzz_parse_message", "raw_past_64k", fuzz::RemoteRequestBytes(rig, big_packet));
  Write(dir, "fuzz_parse_message", "int32_min",
        fuzz::LocalRequestBytes(rig, INT32_MIN, "echo", echo_v1));

  // ---- packets ----
  Write(dir, "fuzz_unpacker", "echo_v1", echo_v1);
  Write(dir, "fuzz_unpacker", "echo_v2", echo_v2);
  Write(dir, "fuzz_unpacker", "damaged", damaged);
  Write(dir, "fuzz_unpacker", "long_plugin", long_plugin);
  Write(dir, "fuzz_unpacker", "past_64k", big_packet);

  // ---- local requests: control byte, then the message ----
  auto local = [&](const std::string& name, const std::string& control, const std::string& bytes) {
    Write(dir, "fuzz_local_request", name, control + bytes);
  };
  local("echo", c0, fuzz::LocalRequestBytes(rig, live, "echo", echo_v1));
  local("list", c0, fuzz::LocalRequestBytes(rig, live, "mproxy", list));
  local("status", c0, fuzz::LocalRequestBytes(rig, live, "mproxy", status));
  local("threads", c0, fuzz::LocalRequestBytes(rig, fuzz::kLiveClients[1], "mproxy", threads));
  local("connect_output", c0, fuzz::LocalRequestBytes(rig, live, "mproxy", connect));
  local("disconnect_output", c0, fuzz::LocalRequestBytes(rig, live, "mproxy", disconnect));
  local("no_plugin", c0, fuzz::LocalRequestBytes(rig, live, nullptr, echo_v1));
  local("fails", c0, fuzz::LocalRequestBytes(rig, live, "echo", echo_v2));
  local("unserved_client", c0, fuzz::LocalRequestBytes(rig, 9, "echo", echo_v2));
  local("dying_client", c_dying, fuzz::LocalRequestBytes(rig, fuzz::kDyingClient, "echo", echo_v1));
  local("dead_answer_pipe", c0, fuzz::LocalRequestBytes(rig, fuzz::kDyingClient, "echo", echo_v1));
  local("heartbeat_pass", c_both, fuzz::LocalRequestBytes(rig, fuzz::kDyingClient, "echo", echo_v1));
  local("heartbeat_only", c_heartbeat, std::string());
  local("int32_min", c0, fuzz::LocalRequestBytes(rig, INT32_MIN, "echo", echo_v1));
  local("long_plugin", c0, fuzz::LocalRequestBytes(rig, live, long_id.c_str(), echo_v1));
  local("many_items", c0, LocalWithItems(rig, live, echo_v1, 40));
  local("read_size", c0, LocalOfSize(rig, 10240));
  local("over_read_size", c0, LocalOfSize(rig, 10241));
  {
    // A raw block where the client number belongs.
    std::string bytes = fuzz::LocalRequestBytes(rig, live, "echo", echo_v1);
    const std::string number = "12=" + std::to_string(live) + std::string(1, '\0');
    const size_t at = bytes.find(number);
    if (at != std::string::npos) bytes.replace(at, number.size(), std::string("12:1=7\0", 7));
    local("raw_client_number", c0, bytes);
  }

  // ---- remote requests: control byte, then a packet (bit 0 clear) or a
  // whole message (bit 0 set) ----
  auto remote = [&](const std::string& name, uint8_t control, const std::string& bytes) {
    Write(dir, "fuzz_remote_request", name, std::string(1, static_cast<char>(control)) + bytes);
  };
  remote("echo", 0, echo_v2);
  remote("threads", 0, threads);
  remote("damaged", 0, damaged);
  remote("message", 1, fuzz::RemoteRequestBytes(rig, list));
  remote("ack", 1, std::string("5=2\0", 4));
  remote("not_an_ack", 1, std::string("5=3\0", 4) + fuzz::RemoteRequestBytes(rig, echo_v2));
  remote("fill_queue_1", 0x06 | 0x20, echo_v2);  // four copies, only queue 0 drained
  remote("busy", 0x06 | 0x30, echo_v2);          // four copies, only queue 1 drained
  remote("busy_refused", 0x06 | 0x08 | 0x30, echo_v2);
  remote("answer_refused", 0x08, echo_v2);
  remote("connect_output", 0, connect);
  remote("disconnect_output", 0, disconnect);
  remote("long_plugin", 0, long_plugin);
  remote("past_64k", 0, big_packet);
  remote("many_items", 1, LocalWithItems(rig, live, echo_v2, 40));

  // ---- pipe frames: operation = connection + 3 * kind ----
  auto frame = [](int conn, uint32_t length, uint8_t fill) {
    return std::string(1, static_cast<char>(conn + 3 * 1)) + U16(length) + static_cast<char>(fill);
  };
  auto split = [](int conn, uint32_t length, uint32_t at, uint8_t fill) {
    return std::string(1, static_cast<char>(conn + 3 * 2)) + U16(length) + U16(at) +
           static_cast<char>(fill);
  };
  auto raw = [](int conn, const std::string& bytes) {
    return std::string(1, static_cast<char>(conn + 3 * 0)) + U16(bytes.size()) + bytes;
  };
  const std::string close0(1, static_cast<char>(0 + 3 * 3));
  const std::string read(1, static_cast<char>(0 + 3 * 4));
  const std::string raw_stream = std::string(1, static_cast<char>(1 + 3 * 5)) + U16(5) + "hello";
  // First byte: the serving side (1: takes raw streams).
  auto frames = [&](const std::string& name, bool raw_streams, const std::string& script) {
    Write(dir, "fuzz_pipe_frames", name, std::string(1, raw_streams ? '\1' : '\0') + script);
  };
  frames("read_size", false, frame(0, 10240, 'a') + read + frame(1, 10241, 'b') + read);
  frames("past_64k", false, frame(0, 0xFFFF, 'c') + frame(0, 3, 'd') + read);
  frames("split", false, split(0, 300, 2, 'e') + split(1, 300, 150, 'f') + read);
  frames("close_mid_frame", false,
        frame(0, 20, 'g') + raw(0, std::string("\x10\x00\x00\x00part", 8)) + close0 + read);
  frames("raw_stream", true, raw_stream + frame(0, 8, 'h') + read + read);
  frames("raw_stream_refused", false, raw_stream + frame(0, 8, 'h') + read + read);
  frames("too_large", false,
        raw(2, std::string("\x01\x00\x00\x01", 4)) + frame(1, 16, 'i') + read);
  frames("mark_later", true,
        frame(0, 4, 'j') + raw(0, std::string("\xFF\xFF\xFF\xFF" "abc", 7)) + read);
  {
    // More newcomers than the serving side's backlog while nobody reads.
    std::string many_raw, many_frames;
    for (int i = 0; i < 80; ++i) many_raw += raw(0, "x") + close0;
    for (int i = 0; i < 80; ++i) many_frames += frame(1, 5, 'z') + std::string(1, static_cast<char>(1 + 3 * 3));
    frames("reconnect_raw", false, many_raw);
    frames("reconnect_frames", true, many_frames);
  }
  frames("empty_frames", false, frame(0, 0, 0) + frame(1, 0, 0) + frame(2, 1, 'k') + read);

  // ---- the pipe thread: operation = byte % 3 ----
  auto pipe_frame = [](const std::string& body) { return std::string(1, '\0') + U16(body.size()) + body; };
  auto pipe_raw = [](const std::string& bytes) { return std::string(1, '\1') + U16(bytes.size()) + bytes; };
  const std::string pipe_close(1, '\2');
  Write(dir, "fuzz_pipe_thread", "echo", pipe_frame(fuzz::LocalRequestBytes(rig, live, "echo", echo_v1)));
  Write(dir, "fuzz_pipe_thread", "status", pipe_frame(fuzz::LocalRequestBytes(rig, live, "mproxy", status)));
  Write(dir, "fuzz_pipe_thread", "read_size", pipe_frame(LocalOfSize(rig, 10240)));
  Write(dir, "fuzz_pipe_thread", "over_read_size",
        pipe_frame(LocalOfSize(rig, 10241)) + pipe_frame(fuzz::LocalRequestBytes(rig, live, "echo", echo_v1)));
  {
    const std::string one = fuzz::LocalRequestBytes(rig, live, "echo", echo_v1);
    std::string many;
    for (int i = 0; i < 8; ++i) many += pipe_frame(one);  // more than the local queue takes
    Write(dir, "fuzz_pipe_thread", "queue_full", many);
    Write(dir, "fuzz_pipe_thread", "close_mid_frame",
          pipe_raw(std::string("\x40\x00\x00\x00", 4) + one.substr(0, 20)) + pipe_close + pipe_frame(one));
  }
  Write(dir, "fuzz_pipe_thread", "unparsable", pipe_frame("no message"));

  // ---- the tool's side ----
  auto answer = [&](int32_t sequence, const plexa::reference::Table& table, bool with_packet) {
    IEsbMessage* m = rig.factory.CreateMessage();
    m->Prepare(1, 1);
    m->ChangeToAnswer();
    m->GetItem(4)->SetInt(sequence, 0);
    m->GetItem(esb_tag::kClientNo)->SetInt(live, 0);
    if (with_packet) {
      const std::string packet = plexa::reference::BuildTable(rig.pack, 2, table);
      m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    }
    std::string seq(4, '\0');
    for (int i = 0; i < 4; ++i) seq[i] = static_cast<char>((static_cast<uint32_t>(sequence) >> (8 * i)) & 0xFF);
    return seq + Serialise(m);
  };
  auto table_of = [](std::vector<std::string> names, std::vector<std::vector<std::string>> rows) {
    plexa::reference::Table t;
    for (auto& n : names) t.columns.push_back({n, 'S', 255, 4});
    t.rows = std::move(rows);
    return t;
  };
  const auto status_table = table_of({"local_req_count", "local_res_count", "req_count"}, {{"1", "2", "-3"}});
  const auto hostile = table_of({"name\x1b]0;x\x07", "GBK\xb9\xdc"},
                                {{"\x1b[2J\x1b[H", "\xc2\x9b" "31m \x7f\t\r\n"}, {"", "\xff\xfe"}});
  const auto wide = table_of({"pad"}, {{std::string(10000, 'w')}});
  Write(dir, "fuzz_ctl_answer", "status", answer(5, status_table, true));
  Write(dir, "fuzz_ctl_answer", "control_bytes", answer(6, hostile, true));
  Write(dir, "fuzz_ctl_answer", "wide", answer(7, wide, true));
  Write(dir, "fuzz_ctl_answer", "late", answer(8, status_table, true).replace(0, 4, std::string("\x09\0\0\0", 4)));
  Write(dir, "fuzz_ctl_answer", "no_packet", answer(9, status_table, false));
  Write(dir, "fuzz_ctl_answer", "heartbeat", std::string(4, '\0') + std::string("3=2\0" "5=33\0" "11=-1\0", 15));
  Write(dir, "fuzz_ctl_answer", "heartbeat_parsed", std::string(4, '\0') + std::string("5=33\0" "3=2\0", 9));
  Write(dir, "fuzz_ctl_answer", "bad_packet",
        std::string("\x01\0\0\0", 4) + fuzz::LocalRequestBytes(rig, live, "echo", "not a packet"));

  auto cells = [](std::vector<std::vector<std::string>> rows) {
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (r > 0) out += '\x1e';
      for (size_t c = 0; c < rows[r].size(); ++c) out += (c > 0 ? "\x1f" : "") + rows[r][c];
    }
    return out;
  };
  Write(dir, "fuzz_ctl_output", "plain", cells({{"ThreadNo", "PluginId"}, {"0", "echo"}, {"12", "mproxy"}}));
  Write(dir, "fuzz_ctl_output", "control_bytes",
        cells({{"a\x1b[31m", "b"}, {"\x1b]0;title\x07", "\r\n\t\x7f"}, {"\xc2\x85\xc2\x9b", "\\x1b"}}));
  Write(dir, "fuzz_ctl_output", "gbk_and_utf8", cells({{"\xb9\xdc\xc0\xed", "\xe7\xae\xa1"}, {"\xed\xa0\x80", "\xf4\x90\x80\x80"}}));
  Write(dir, "fuzz_ctl_output", "ragged", cells({{"one"}, {"1", "2", "3"}, {}, {"-5", "+7", "x"}}));
  Write(dir, "fuzz_ctl_output", "csv", cells({{"a,b", "q\"uote"}, {"line\nbreak", "   "}}));

  const std::pair<const char*, const char*> pipe_names[] = {
      {"proxy", "fz#1#srv#1_pipe"},         {"short", "a#1#b#2_pipe"},
      {"escaped", "%41pp#1#b#2_pipe"},      {"one_mark", "a#b_pipe"},
      {"hidden", ".hidden"},                {"lock", "x.lock"},
      {"escaped_slash", "a%2Fb#1#c#2_pipe"}, {"output_pipe", "x#1#y#2_outpipe"},
      {"empty_parts", "##_pipe"},           {"four_marks", "a#1#b#2#c_pipe"},
      {"escaped_mark", "a%23x#1#b#2_pipe"}, {"answer_pipe", "esb_local_manage_client:-2147483648"},
      {"bad_escape", "%zz_pipe"},
  };
  for (const auto& entry : pipe_names) Write(dir, "fuzz_ctl_pipe_names", entry.first, entry.second);
  Write(dir, "fuzz_ctl_pipe_names", "long",
        std::string(36, 'A') + "#1#" + std::string(36, 'S') + "#2_pipe");

  // ---- configuration text ----
  Write(dir, "fuzz_config_text", "host",
        "# plexa-host\nlog = on\n[plugin/args]\nthread_num = 4\n[pub/AppInfo]\nAppName = ord\n"
        "AppID = 1\nSvrName = gw\nSvrID = 3\n[]\ntop = a=b\n");
  Write(dir, "fuzz_config_text", "long_identities",
        "[pub/AppInfo]\nAppName = " + std::string(40, 'a') + "\nAppID = " + std::string(40, '1') +
            "\nSvrName = " + std::string(36, 's') + "\nSvrID = 9\n[plugin/args]\nthread_num = 2147483648\n");
  Write(dir, "fuzz_config_text", "odd_lines",
        "; comment\n  [ a / b ]  \n k =  \n[a]]\nx=1\r\n[plugin/args]\nthread_num = -3\n");
  Write(dir, "fuzz_config_text", "broken", "[plugin//args]\n");

  // ---- the bus across machines: broker messages, host answers ----
  auto broker = [](const std::string& reply, const std::string& payload) {
    return std::string(1, static_cast<char>(reply.size())) + reply + payload;
  };
  const std::string remote_status = fuzz::RemoteRequestBytes(rig, status);
  Write(dir, "fuzz_nats_intake", "request", broker("_INBOX.Jq3.1", remote_status));
  Write(dir, "fuzz_nats_intake", "no_reply", broker("", remote_status));
  Write(dir, "fuzz_nats_intake", "nul_in_reply", broker(std::string("_IN\0BOX.1", 10), remote_status));
  Write(dir, "fuzz_nats_intake", "long_reply", broker(std::string(255, 'r'), fuzz::RemoteRequestBytes(rig, echo_v2)));
  Write(dir, "fuzz_nats_intake", "forged_ack", broker("_INBOX.f", std::string("3=1\0" "5=2\0", 8)));
  Write(dir, "fuzz_nats_intake", "past_64k", broker("_INBOX.big", fuzz::RemoteRequestBytes(rig, big_packet)));
  Write(dir, "fuzz_nats_intake", "empty", broker("_INBOX.e", ""));
  Write(dir, "fuzz_nats_intake", "not_a_message", broker("_INBOX.n", "{\"app\":1}"));
  const std::pair<const char*, const char*> host_answers[] = {
      {"serving",
       "{\"app\":\"ord#1\",\"server\":\"gw#3\",\"service\":\"mproxy\",\"subject\":\"plexa.mgmt.gw#3.mproxy\","
       "\"machine\":\"m1\",\"pid\":4242,\"workers\":4,\"uptime_ms\":1200,\"state\":\"serving\"}"},
      {"refused", "{\"server\":\"gw#3\",\"service\":\"mproxy\",\"state\":\"refused\",\"pid\":-1}"},
      {"wrong_types", "{\"app\":7,\"pid\":\"12\",\"workers\":[1],\"state\":null}"},
      {"huge_numbers", "{\"pid\":1e300,\"workers\":18446744073709551615,\"uptime_ms\":-9223372036854775809}"},
      {"not_utf8", "{\"app\":\"\xB9\xDC\xC0\xED\",\"server\":\"\xFF\xFE\"}"},
      {"escapes", "{\"app\":\"a\\u0000b\\ud800\",\"machine\":\"\\u001b[2J\"}"},
      {"nested", "{\"app\":{\"app\":{\"app\":[[[[[[]]]]]]}}}"},
      {"array", "[{\"app\":\"x\"}]"},
      {"duplicate_keys", "{\"pid\":1,\"pid\":2,\"state\":\"serving\",\"state\":\"refused\"}"},
      {"truncated", "{\"app\":\"ord#1\",\"server\":"},
  };
  for (const auto& entry : host_answers) Write(dir, "fuzz_nats_host_answer", entry.first, entry.second);
  const std::pair<const char*, const char*> http_requests[] = {
      {"scrape_openmetrics",
       "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\n"
       "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n\r\n"},
      {"scrape_prometheus", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n"},
      {"query", "GET /metrics?name[]=mproxy_up&x=%zz&=&a=%00%FF&&b HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"head", "HEAD /metrics HTTP/1.0\r\nAccept: application/openmetrics-text\r\n\r\n"},
      {"root", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"post_body", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"},
      {"chunked",
       "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"range", "GET /metrics HTTP/1.1\r\nRange: bytes=0-3,5-,-2,9-1\r\nAccept-Encoding: gzip, br\r\n\r\n"},
      {"two_accepts",
       "GET /metrics HTTP/1.1\r\nAccept: text/plain\r\nAccept: application/openmetrics-text\r\n\r\n"},
      {"folded_header", "GET /metrics HTTP/1.1\r\nAccept:\r\n application/openmetrics-text\r\n\r\n"},
      {"bare_lf", "GET /metrics HTTP/1.1\nAccept: application/openmetrics-text\n\n"},
      {"absolute_uri", "GET http://127.0.0.1:9464/metrics#frag HTTP/1.1\r\n\r\n"},
      {"bad_line", "GET\r\n\r\n"},
  };
  for (const auto& entry : http_requests) Write(dir, "fuzz_metrics_request", entry.first, entry.second);
  return 0;
}
