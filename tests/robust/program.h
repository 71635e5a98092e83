// The inkloom program as a child process, for tests that stop it the hard
// way (SIGKILL) or with Ctrl-C, and a free loopback port for it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"

namespace inkloom::robust {

using inkloom::testing::RawClient;

inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The inkloom program in a child process; killed with SIGKILL when dropped.
class Program {
 public:
  // `extra_env`: more NAME=value settings (the MangaDex fake's addresses,
  // the local library's folder).
  Program(const std::filesystem::path& root, const std::string& site, uint16_t port,
          const std::vector<std::string>& extra_env = {})
      : port_(port) {
    std::filesystem::create_directories(root / "nobin");
    std::filesystem::create_directories(root / "cache");
    std::vector<std::string> env = {
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "HOME=" + root.string(),
        "PATH=" + (root / "nobin").string(),  // no xdg-open: no browser starts
        "INKLOOM_SITE=" + site,
        "INKLOOM_PORT=" + std::to_string(port),
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string log = (root / "inkloom.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(INKLOOM_EXE), nullptr};
      ::execve(INKLOOM_EXE, argv, envp.data());
      ::_exit(127);
    }
  }
  ~Program() { Kill(); }

  // Polls until the port takes connections; false if the program died or the
  // deadline passed.
  bool WaitReady() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (RawClient(port_).connected()) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Ctrl-C: SIGINT, then the exit status once the program ended; -1 when it
  // has not ended within `deadline` (it is then killed when dropped).
  int Interrupt(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_;
};

}  // namespace inkloom::robust
