#pragma once

// Throw-away certificates for test TLS servers, made in memory (EC P-256, valid for two days).
//
//   TestCa ca("Tidemark test CA");
//   auto server = ca.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost");
//   TrustOnly trust(ca);   // OpenSSL's default verify paths now trust this CA

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tidemark::test {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const;
  // A server certificate signed by this CA; `alt_names` in OpenSSL's subjectAltName form.
  TlsIdentity issue(const std::string& common_name, const std::string& alt_names) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Points SSL_CERT_FILE at this CA alone (and SSL_CERT_DIR at an empty folder) while in scope (then
// puts them back), so that `set_default_verify_paths()` trusts it and nothing else. Process-wide:
// make it before any thread that might read the environment.
class TrustOnly {
 public:
  explicit TrustOnly(const TestCa& ca);
  ~TrustOnly();
  TrustOnly(const TrustOnly&) = delete;
  TrustOnly& operator=(const TrustOnly&) = delete;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_file_, saved_dir_;
};

}  // namespace tidemark::test
