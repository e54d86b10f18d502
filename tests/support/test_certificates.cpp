/*
 * Uses the openssl command to make a throw-away certificate authority in one directory, then signs
 * server certificates with it. The constructor writes the authority's P-256 key and self-signed
 * certificate. issue() must come after the constructor, since it uses those two files. For each
 * label, issue() writes an extension file, a key and a signing request, then the signed
 * certificate. A label used twice overwrites the earlier files.
 */
#include "test_certificates.hpp"

#include <stdexcept>

#include "process.hpp"

namespace vantrel_test {
namespace {

void openssl(std::vector<std::string> args) {
  // `args` is taken by value, so prepending the program name leaves the caller's list unchanged.
  args.insert(args.begin(), "openssl");
  const RunResult result = run(args);
  // Any non-zero exit throws with openssl's standard error; this is how every failure in this file
  // surfaces.
  if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(std::filesystem::path directory)
    : directory_(std::move(directory)),
      certificate_(directory_ / "test-ca.pem"),
      key_(directory_ / "test-ca.key") {
  // -nodes leaves the key unencrypted. The certificate lasts 2 days, and CA:TRUE with keyCertSign
  // lets it sign the server certificates.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", key_.string(), "-out", certificate_.string(), "-days", "2", "-subj",
           "/CN=Vantrel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

ServerCertificate TestCertificateAuthority::issue(const std::string& label,
                                                  const std::vector<std::string>& alt_names) const {
  ServerCertificate issued{directory_ / (label + ".pem"), directory_ / (label + ".key")};
  const auto request = directory_ / (label + ".csr");
  const auto extensions = directory_ / (label + ".ext");
  std::string names;
  for (const auto& name : alt_names) names += (names.empty() ? "" : ",") + name;
  write_file(extensions, "subjectAltName=" + names +
                             "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           issued.key.string(), "-out", request.string(), "-subj", "/CN=" + label});
  // -CAcreateserial lets openssl create the authority's serial-number file when none exists yet.
  openssl({"x509", "-req", "-in", request.string(), "-CA", certificate_.string(), "-CAkey",
           key_.string(), "-CAcreateserial", "-out", issued.certificate.string(), "-days", "2",
           "-extfile", extensions.string()});
  return issued;
}

}  // namespace vantrel_test
