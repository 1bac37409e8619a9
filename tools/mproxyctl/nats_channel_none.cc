// --nats where the build has no NATS client (Windows): the option exists and
// says why it cannot work.
#include "tools/mproxyctl/ctl.h"

namespace ctl {

namespace {

// Accepts --nats so that choosing it ends in an explained usage error rather than an unknown
// option. Resolve reports that error and sets the exit code; Ps and Metrics go through it, so the
// message is the same whichever path a command takes, and no connection is tried.
class NoNatsTransport final : public Transport {
 public:
  void AddOptions(CLI::App& app) override {
    app.add_option("--nats", urls_, "(not in this build: the Linux mproxyctl manages hosts over NATS)")
        ->type_name("URL");
  }
  // PLEXA_NATS_URL is not read here, unlike in the build with a NATS client: the variable alone
  // does not choose this transport.
  bool Chosen() const override { return !urls_.empty(); }
  bool Resolve(Session& session, Target*, int* exit_code) override {
    *exit_code = session.Fail(kUsage, "usage",
                              "this build has no NATS client: run the Linux mproxyctl with --nats, or manage "
                              "this machine's processes over the local channel (without --nats)");
    return false;
  }
  int Ps(Session& session) override {
    int code = kUsage;
    Target unused;
    Resolve(session, &unused, &code);
    return code;
  }
  std::unique_ptr<tools::MetricsSource> Metrics(Session& session, int* exit_code) override {
    Target unused;
    Resolve(session, &unused, exit_code);
    return nullptr;
  }
  std::unique_ptr<Channel> Open(const Target&, std::string* error) override {
    *error = "no NATS client in this build";
    return nullptr;
  }

 private:
  std::string urls_;
};

const RegisterTransport<NoNatsTransport> kNats;

}  // namespace

}  // namespace ctl
