#include "support/pg_test_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/child_process.h"

namespace varnel::testing {

namespace {

std::string ScriptPath() {
  // Named by the build rather than found from __FILE__, which a compiler cache or a prefix map may
  // turn into a path relative to where the file was compiled.
  return (std::filesystem::path(VARNEL_SCRIPTS_DIR) / "pg_cluster.sh").string();
}

// A loopback port that nobody listens on at this moment.
std::string FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return std::to_string(ntohs(address.sin_port));
}

void Run(const std::vector<std::string>& args, const char* what) {
  const ProgramResult result = RunProgram("/bin/bash", args, {}, std::chrono::seconds(120));
  if (result.status != 0) {
    throw std::runtime_error(std::string(what) + " failed: " + result.out + result.err);
  }
}

}  // namespace

TPgTestCluster::TPgTestCluster() {
  char pattern[] = "/tmp/varnel-pgtest-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  chmod(dir_.c_str(), 0755);  // the server runs as postgres and must reach its folder
  cluster_ = dir_ + "/cluster";
  port_ = FreePort();
  try {
    Run({ScriptPath(), "start", cluster_, port_}, "starting the test cluster");
  } catch (...) {
    std::filesystem::remove_all(dir_);
    throw;
  }
}

TPgTestCluster::~TPgTestCluster() {
  try {
    Run({ScriptPath(), "stop", cluster_}, "stopping the test cluster");
  } catch (const std::exception&) {
    // The folder goes anyway; a server left running exits when its folder is gone.
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TPgTestCluster::Restart() {
  // As the script does: the server binaries of the newest version, run as postgres.
  const std::string command =
      "bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1); "
      "if [ \"$(id -un)\" = postgres ]; then run=; else run='runuser -u postgres --'; fi; "
      "$run \"$bindir/pg_ctl\" -D \"$0/data\" -l \"$0/server.log\" -w -t 60 restart >/dev/null";
  Run({"-c", command, cluster_}, "restarting the test cluster");
}

void TPgTestCluster::Stop() {
  Run({ScriptPath(), "stop", cluster_}, "stopping the test cluster");
}

void TPgTestCluster::Start() {
  // The options the script starts the server with: the same port, socket folder and settings.
  const std::string command =
      "bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1); "
      "if [ \"$(id -un)\" = postgres ]; then run=; else run='runuser -u postgres --'; fi; "
      "$run \"$bindir/pg_ctl\" -D \"$0/data\" -l \"$0/server.log\" -w -t 60 "
      "-o \"-p $1 -k $0 -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200\" "
      "start >/dev/null";
  Run({"-c", command, cluster_, port_}, "starting the test cluster again");
}

}  // namespace varnel::testing
