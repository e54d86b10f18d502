// A throw-away certificate authority and server certificates made with the openssl command,
// for TLS tests on loopback. Clients trust the authority through SSL_CERT_FILE.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel_test {

struct ServerCertificate {
  std::filesystem::path certificate;  // PEM, signed by the test authority
  std::filesystem::path key;          // PEM
};

class TestCertificateAuthority {
 public:
  // Creates the authority's key and self-signed certificate in `directory`; throws
  // std::runtime_error when openssl fails.
  explicit TestCertificateAuthority(std::filesystem::path directory);

  const std::filesystem::path& certificate() const { return certificate_; }
  // A server certificate for these DNS names and IP addresses (subjectAltName entries such as
  // "DNS:localhost", "IP:127.0.0.1"); `label` names its files.
  ServerCertificate issue(const std::string& label, const std::vector<std::string>& alt_names) const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path certificate_;
  std::filesystem::path key_;
};

}  // namespace vantrel_test
