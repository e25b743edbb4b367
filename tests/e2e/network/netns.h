// What the network tests against Linux share: the program's own network namespace (entered before
// any thread exists), shell commands and their output, and fields of the peers' JSON lines.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {

inline std::string g_skip;  // why this machine cannot run the tests

// Runs a shell command; its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A shell command in a process group of its own; -1 when it cannot start.
inline pid_t spawn(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Asks first, so that a peer can clean up; it ends either way.
inline void stop(pid_t p) {
  ::kill(-p, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(p, nullptr, WNOHANG) != 0) return;  // ended, or reaped before
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-p, SIGKILL);
  ::waitpid(p, nullptr, 0);
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole program moves into a network namespace of its own before any thread exists, so every
// device, address and peer of the tests goes away with it.
struct Namespace : testing::Environment {
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "needs root for a network namespace and a TAP device";
    } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      g_skip = "needs /dev/net/tun";
    } else if (::unshare(CLONE_NEWNET) != 0) {
      g_skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
    } else if (std::system("ip link set lo up") != 0) {
      g_skip = "ip (iproute2) is missing";
    } else if (std::system(PYTHON3 " -c 'import zeroconf' 2>/dev/null") != 0) {
      g_skip = "python3-zeroconf is missing (scripts/setup installs it)";
    }
  }
};
inline testing::Environment* const g_namespace = testing::AddGlobalTestEnvironment(new Namespace);

inline std::string field(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = json.find(k);
  if (at == std::string::npos) return "";
  size_t from = at + k.size(), to;
  if (json[from] == '"') {
    to = json.find('"', ++from);
  } else {
    to = json.find_first_of(",}", from);
  }
  return json.substr(from, to - from);
}

}  // namespace e2e
