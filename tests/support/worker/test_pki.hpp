// Certificates made at test time: a test CA, a server certificate it signed for 127.0.0.1 and
// localhost, and a self-signed certificate that no client should accept.
#pragma once

#include <string>

namespace worker_double {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  std::string ca_pem;        // the CA certificate tests hand to the client
  TlsIdentity server;        // signed by the CA; SAN IP:127.0.0.1, DNS:localhost
  TlsIdentity self_signed;   // same names, signed by itself
};

TestPki make_test_pki();

}  // namespace worker_double
