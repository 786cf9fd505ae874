/*
 * Builds a small certificate hierarchy by running the openssl command: two self-signed CAs, then
 * four server certificates, each signed by one of them. The TestCA constructor does all of it in
 * order, since signing reads the CA's key and certificate files from the same folder. The first
 * call of Instance() triggers it, and TrustTestCA() goes through Instance() too, so the files
 * exist before the environment points at them. A failing step throws and ends the construction.
 */
#include "support/test_ca.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace varnel::testing {

namespace {

// Runs openssl with `args`, its output thrown away; throws when it fails.
void RunOpenSSL(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> owned = args;
  // The program name goes in before the pointers are taken: inserting moves the strings, which
  // would leave earlier pointers dangling.
  owned.insert(owned.begin(), "openssl");
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start openssl");
  int status = 0;
  // A signal can interrupt waitpid, which then returns -1 with the child still running, so the
  // wait is repeated.
  while (waitpid(child, &status, 0) < 0) {
  }
  // The exit code means something only after a normal exit, so WIFEXITED is asked first; a child
  // ended by a signal counts as failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& arg : owned) command += arg + " ";
    throw std::runtime_error("openssl failed: " + command);
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  fputs(text.c_str(), file);
  fclose(file);
}

void MakeCA(const std::string& dir, const std::string& name, const std::string& subject) {
  // "-nodes" leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  RunOpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days",
              "30", "-subj", subject});
}

// Takes two openssl runs: the first makes a key and a signing request, the second signs the
// request with the key of `ca`. The alternative names are handed to the signing run in a file of
// their own, as "x509 -req" takes extensions from there. `days` counts from now, so "-1" gives an
// end date already past.
CertAndKey MakeServerCert(const std::string& dir, const std::string& name, const std::string& ca,
                          const std::string& san, const std::string& days) {
  const std::string base = dir + "/" + name;
  RunOpenSSL({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
  WriteFile(base + ".ext", "subjectAltName=" + san + "\n");
  RunOpenSSL({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
              dir + "/" + ca + ".key", "-CAcreateserial", "-out", base + ".pem", "-days", days,
              "-extfile", base + ".ext"});
  return {base + ".pem", base + ".key"};
}

// A copy of the folder's path for the exit handler. The TestCA object is destroyed before that
// handler runs, because its destructor is registered only when its constructor has finished, after
// the atexit call.
std::string made_dir;

void RemoveMadeDir() {
  if (made_dir.empty()) return;
  std::error_code ignored;
  // The overload with an error code is used because an exception leaving an exit handler would
  // terminate the process.
  std::filesystem::remove_all(made_dir, ignored);
}

}  // namespace

const TestCA& TestCA::Instance() {
  static const TestCA ca;
  return ca;
}

TestCA::TestCA() {
  // mkdtemp writes the unique name over the X's in place, so it needs a buffer it may change.
  std::string pattern = (std::filesystem::temp_directory_path() / "varnel-test-ca-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  made_dir = dir;
  // Registered before openssl runs, so that a folder left half filled by a failure is removed as
  // well.
  std::atexit(RemoveMadeDir);
  std::filesystem::create_directory(dir + "/empty");

  MakeCA(dir, "ca", "/CN=Varnel Test CA");
  MakeCA(dir, "other-ca", "/CN=Varnel Untrusted CA");
  ca_cert = dir + "/ca.pem";
  const std::string local_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  localhost = MakeServerCert(dir, "localhost", "ca", local_names, "30");
  wrong_host = MakeServerCert(dir, "wrong-host", "ca", "DNS:wrong.example", "30");
  expired = MakeServerCert(dir, "expired", "ca", local_names, "-1");
  untrusted = MakeServerCert(dir, "untrusted", "other-ca", local_names, "30");
}

void TrustTestCA() {
  const TestCA& ca = TestCA::Instance();
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  setenv("SSL_CERT_DIR", (ca.dir + "/empty").c_str(), 1);
}

}  // namespace varnel::testing
