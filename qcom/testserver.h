// Starts qcom/testserver.py on 127.0.0.1 for tests and benchmarks, and stops
// it when the object goes away.
#ifndef QCOM_TESTSERVER_H_
#define QCOM_TESTSERVER_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace qcom {

class TestServer {
 public:
  // Serves the files of `root`; over TLS when a certificate and key are given.
  explicit TestServer(const std::string& root, const std::string& cert = "",
                      const std::string& key = "") {
    std::string script = std::string(__FILE__);
    script = script.substr(0, script.rfind('/') + 1) + "testserver.py";
    std::vector<std::string> argv = {"python3", script, root};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) {
      Stop();
      throw std::runtime_error("test server did not start");
    }
    port_ = std::stoi(line);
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
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qcom

#endif  // QCOM_TESTSERVER_H_
