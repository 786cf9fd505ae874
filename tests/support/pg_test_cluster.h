// A throwaway PostgreSQL cluster of its own, for a test that restarts the server: restarting the
// run's shared server would break every test running beside it.
//
// Made with scripts/pg_cluster.sh in a fresh temporary folder, on a free loopback port; stopped and
// removed with the object. Needs the PostgreSQL server binaries and, as root, the postgres user.
// One thread at a time.
#pragma once

#include <string>

namespace varnel::testing {

class TPgTestCluster {
 public:
  // Throws std::runtime_error with the script's output when the cluster does not start.
  TPgTestCluster();
  ~TPgTestCluster();
  TPgTestCluster(const TPgTestCluster&) = delete;
  TPgTestCluster& operator=(const TPgTestCluster&) = delete;

  const std::string& Port() const { return port_; }
  // Restarts the server and waits until it accepts connections again; every session is ended.
  void Restart();
  // A fast shutdown: every session is ended and nothing connects until Start.
  void Stop();
  // Starts the stopped server again on the same port and waits until it accepts connections.
  void Start();

 private:
  std::string dir_;      // the temporary folder
  std::string cluster_;  // the cluster folder given to the script
  std::string port_;
};

}  // namespace varnel::testing
