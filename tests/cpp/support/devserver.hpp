// Runs the project's stand-in server for a test: spawns it with the project's
// Python, reads the port it prints, and talks to its control API with a small
// blocking HTTP/1.1 client (so the control traffic never shares the client's
// pool or run time). The server exits when its standard input closes, so a
// crashed test leaves nothing behind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_value.hpp"

// Declared for posix_spawn below, which hands the test's own environment to the server process.
extern char** environ;

namespace marlune::testing {

class DevServer {
 public:
  // Null when the project's Python environment is missing (the caller skips).
  static std::unique_ptr<DevServer> start(std::vector<std::string> extra_args = {}) {
    // MARLUNE_PYTHON is a path fixed at build time. A missing interpreter gives null, and
    // DevServerTest then skips each test.
    if (!std::filesystem::exists(MARLUNE_PYTHON)) return nullptr;
    // Plain new is used because the constructor is private, and std::make_unique could not call
    // it.
    return std::unique_ptr<DevServer>(new DevServer(std::move(extra_args)));
  }

  // SIGTERM stops the server, and waitpid reaps it so that no zombie is left. Closing the stdin
  // pipe afterwards is the other stop signal under --watch-stdin.
  ~DevServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One control call; the JSON answer (null when the body is empty).
  json::Value control(std::string_view method, std::string_view path, std::string_view body = {}) const {
    // The raw answer holds the status line and headers. Everything after the first blank line is
    // parsed as JSON, and the status is not examined.
    const std::string answer = exchange(method, path, body);
    const auto split = answer.find("\r\n\r\n");
    if (split == std::string::npos) throw std::runtime_error("control answer without a header end");
    const std::string_view payload = std::string_view(answer).substr(split + 4);
    if (payload.empty()) return json::Value();
    auto value = json::parse(payload);
    if (!value) throw std::runtime_error("control answer is not JSON: " + std::string(payload));
    return *value;
  }

  void reset() const { control("POST", "/_control/reset"); }
  void script(std::string_view route_script) const { control("POST", "/_control/script", route_script); }
  // The log entries whose raw path starts with `prefix`.
  json::Array log(std::string_view prefix = "") const {
    std::string path = "/_control/log";
    // The prefix goes into the query unescaped.
    if (!prefix.empty()) path += "?prefix=" + std::string(prefix);
    return control("GET", path).as_object().find("requests")->as_array();
  }

 private:
  // The child's standard input is in_pipe's read end, and its standard output is out_pipe's write
  // end. The child drops the parent's ends, and the parent closes the child's ends after spawning,
  // so each side sees end of file when the other exits.
  explicit DevServer(std::vector<std::string> extra_args) {
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    // The server runs from the source directory so that "-m devserver" finds its package. "--port
    // 0" lets it pick a free port, which it then prints.
    posix_spawn_file_actions_addchdir_np(&actions, MARLUNE_SOURCE_DIR);
    std::vector<std::string> args = {MARLUNE_PYTHON, "-m", "devserver", "--port", "0", "--watch-stdin"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, MARLUNE_PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("could not start the stand-in server");
    }
    port_ = read_port();
  }

  // Reads until the first newline, under one 20-second deadline shared by every poll. For example,
  // "PORT 41234\n" gives substr(5) == "41234\n", and stoi stops at the newline, returning 41234.
  std::uint16_t read_port() const {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("the stand-in server printed no port");
      char buf[64];
      const auto n = ::read(stdout_fd_, buf, sizeof buf);
      // A read of zero means the server closed its output, which happens when it exits.
      if (n <= 0) throw std::runtime_error("the stand-in server exited before printing its port");
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("PORT ")) throw std::runtime_error("unexpected first line: " + line);
    return static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }

  // Opens one connection per call. With "Connection: close" the server ends its answer by closing,
  // so the receive loop runs until recv returns zero, and the whole raw answer is returned.
  std::string exchange(std::string_view method, std::string_view path, std::string_view body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach the stand-in server");
    }
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    for (std::size_t sent = 0; sent < request.size();) {
      // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE
      // that would kill the test process. A failed send stops sending, but the answer is still
      // read.
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[65536];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
};

// A member of a JSON object from the server's log, null when absent.
inline const json::Value& member(const json::Value& object, std::string_view name) {
  // The null is static, so the returned reference stays valid when the member is absent.
  static const json::Value null;
  const json::Value* v = object.as_object().find(name);
  return v ? *v : null;
}

// One server for a whole test suite, reset before each test.
class DevServerTest : public ::testing::Test {
 protected:
  // Starts one server process for all the tests of a suite. A null result leaves server_ empty, so
  // the next suite tries again.
  static void SetUpTestSuite() {
    if (!server_) server_ = DevServer::start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "the project's Python environment (.venv) is missing";
    // Resets before each test, so that state the previous test left on the server cannot leak into
    // this one.
    server_->reset();
  }
  // Valid only when SetUp did not skip.
  static const DevServer& server() { return *server_; }

 private:
  static inline std::unique_ptr<DevServer> server_;
};

}  // namespace marlune::testing
