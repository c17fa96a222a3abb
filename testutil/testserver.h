// Starts testutil/testserver.py on 127.0.0.1 for tests and benchmarks, and stops
// it when the object goes away. The server tells its port through a file and
// ends once a stop file appears, so a Windows test program under Wine can use
// it too.
#ifndef TESTUTIL_TESTSERVER_H_
#define TESTUTIL_TESTSERVER_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace testutil {

class TestServer {
 public:
  // Serves the files of `root`; over TLS when a certificate and key are given.
  explicit TestServer(const std::string& root, const std::string& cert = "",
                      const std::string& key = "") {
    std::string script = TESTUTIL_SERVER_SCRIPT;
    std::vector<std::string> argv = {"python3",
                                     script,
                                     HostPath(root),
                                     "--port-file",
                                     HostPath(PortFile()),
                                     "--stop-file",
                                     HostPath(StopFile())};
    if (!cert.empty()) {
      argv.insert(argv.end(), {"--cert", HostPath(cert), "--key", HostPath(key)});
    }
    process_ = std::make_unique<Background>(argv);
    // The port file appears whole, by rename, once the server listens.
    for (int waited = 0; port_ == 0 && waited < 300; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::error_code missing;
      if (std::filesystem::exists(PortFile(), missing)) {
        port_ = std::stoi(ReadFile(PortFile()));
      }
    }
    if (port_ == 0) {
      Stop();
      throw std::runtime_error("test server did not start");
    }
  }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" or its https form.
  std::string Url(bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  std::filesystem::path PortFile() const { return files_.path() / "port"; }
  std::filesystem::path StopFile() const { return files_.path() / "stop"; }

  void Stop() {
    if (!process_) return;
    WriteFile(StopFile(), "");
    process_.reset();
  }

  TempDir files_;
  std::unique_ptr<Background> process_;
  int port_ = 0;
};

}  // namespace testutil

#endif  // TESTUTIL_TESTSERVER_H_
