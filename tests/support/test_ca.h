// A certificate authority and server certificates made at test time with the openssl command.
//
// Made once per test process in a temporary folder of its own (removed at exit). The process
// trusts the CA through SSL_CERT_FILE only, which must be set before the transport's shared TLS
// context is made: call TrustTestCA() first thing in a TLS test. Any thread after it is made.
#pragma once

#include <string>

namespace varnel::testing {

struct CertAndKey {
  std::string cert;  // PEM file
  std::string key;   // PEM file
};

class TestCA {
 public:
  // Made at first call; throws std::runtime_error when openssl fails.
  static const TestCA& Instance();

  std::string dir;
  std::string ca_cert;    // the trusted CA
  CertAndKey localhost;   // names localhost, 127.0.0.1 and ::1
  CertAndKey wrong_host;  // names only wrong.example, signed by the trusted CA
  CertAndKey expired;     // names localhost, no longer valid
  CertAndKey untrusted;   // names localhost, signed by a CA nobody trusts

 private:
  TestCA();
};

// Points SSL_CERT_FILE at the test CA and SSL_CERT_DIR at an empty folder, so that nothing but the
// test CA is trusted.
void TrustTestCA();

}  // namespace varnel::testing
