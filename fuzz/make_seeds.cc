// Writes the fuzz targets' seed corpus: make_seeds OUTPUT_DIR.
#include <cstdio>
#include <string>
#include <sys/stat.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  fuzz::Rig& rig = fuzz::GetRig();
  using plexa::host::BuildRequest;
  const std::string echo_v1 = BuildRequest(rig.pack, 1, {{"function_id", "0"}, {"text", "hi"}});
  const std::string echo_v2 =
      BuildRequest(rig.pack, 2, {{"function_id", "0"}, {"plugin_id", "echo"}, {"fail", "1"}});
  const std::string list = BuildRequest(rig.pack, 1, {{"function_id", "0"}, {"plugin_id", "mproxy"}});
  const std::string status = BuildRequest(rig.pack, 2, {{"function_id", "1"}, {"plugin_id", "mproxy"}});
  const std::string threads = BuildRequest(rig.pack, 1, {{"function_id", "2"}, {"plugin_id", "mproxy"}});
  const std::string damaged = rig.pack.MakeDamagedPacket(1, {{"plugin_id", "echo"}});

  Write(dir, "fuzz_parse_message", "heartbeat", std::string("3=2\0" "5=33\0" "11=-1\0", 15));
  Write(dir, "fuzz_parse_message", "local", fuzz::LocalRequestBytes(rig, 7, "echo", echo_v1));
  Write(dir, "fuzz_parse_message", "registration",
        std::string("1=2\0" "2=2\0" "100.1=svr#1\0" "100.2=mproxy\0", 31));

  Write(dir, "fuzz_unpacker", "echo_v1", echo_v1);
  Write(dir, "fuzz_unpacker", "echo_v2", echo_v2);
  Write(dir, "fuzz_unpacker", "damaged", damaged);

  Write(dir, "fuzz_local_request", "echo", fuzz::LocalRequestBytes(rig, 7, "echo", echo_v1));
  Write(dir, "fuzz_local_request", "list", fuzz::LocalRequestBytes(rig, 7, "mproxy", list));
  Write(dir, "fuzz_local_request", "status", fuzz::LocalRequestBytes(rig, 7, "mproxy", status));
  Write(dir, "fuzz_local_request", "no_plugin", fuzz::LocalRequestBytes(rig, 7, nullptr, echo_v1));
  Write(dir, "fuzz_local_request", "other_client", fuzz::LocalRequestBytes(rig, 8, "echo", echo_v2));

  Write(dir, "fuzz_remote_request", "echo", std::string(1, '\0') + echo_v2);
  Write(dir, "fuzz_remote_request", "threads", std::string(1, '\0') + threads);
  Write(dir, "fuzz_remote_request", "damaged", std::string(1, '\0') + damaged);
  Write(dir, "fuzz_remote_request", "message", std::string(1, '\1') + fuzz::RemoteRequestBytes(rig, list));
  Write(dir, "fuzz_remote_request", "ack", std::string(1, '\1') + std::string("5=2\0", 4));
  return 0;
}
