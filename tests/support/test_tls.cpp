/*
 * Creates short-lived X.509 certificates in memory with OpenSSL and redirects the process's
 * default trust to one of them. A CA keeps its key and self-signed certificate and signs server
 * certificates, each with a fresh key. The trust guard writes the CA to a temporary folder and
 * changes two environment variables until it is destroyed; OpenSSL consults them when default
 * trust paths are loaded, so the guard must exist by then.
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tidemark::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // The certificate takes a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`; self-signed when `issuer` is null.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               const std::string& alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Keeps the serial within 16 bytes in DER: a first byte of 0x9c becomes 0x1c, whereas 0x9c would
  // need a zero byte before it to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a verifier whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // When self-signed, the issuer name is read from this same certificate, so the subject must be
  // set by now.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  // Hashes the public key, which therefore has to be set already.
  add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copied from the signer's subject key identifier; "always" makes this fail if the signer has
    // none.
    add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    // Uses OpenSSL's own syntax, such as DNS:localhost,IP:127.0.0.1.
    if (!alt_names.empty()) add_ext(cert.get(), &ctx, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers every field set above. The call returns the
  // signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM output");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer refers to memory the BIO owns, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string pem;
};

TestCa::TestCa(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = make_cert(impl_->key.get(), name, nullptr, nullptr, true, "");
  impl_->pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, impl_->cert.get()); });
}

// Defined after Impl, whose full type is needed to destroy it.
TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const { return impl_->pem; }

TlsIdentity TestCa::issue(const std::string& common_name, const std::string& alt_names) const {
  Key key = new_key();
  Cert cert =
      make_cert(key.get(), common_name, impl_->cert.get(), impl_->key.get(), false, alt_names);
  return TlsIdentity{
      to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }), to_pem([&](BIO* b) {
        // With no cipher given, the key is written unencrypted and loads without a password.
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      })};
}

namespace {

// Keeps an unset variable apart from an empty one, so that restoring can unset it again.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TrustOnly::TrustOnly(const TestCa& ca)
    : saved_file_(get_env("SSL_CERT_FILE")), saved_dir_(get_env("SSL_CERT_DIR")) {
  std::string templ = (std::filesystem::temp_directory_path() / "tidemark-ca.XXXXXX").string();
  check(::mkdtemp(templ.data()) != nullptr, "temporary folder");
  // mkdtemp replaced the X characters in place, so the real path is known only now.
  dir_ = templ;
  // Stays empty, so the certificate folder lookup finds no system authorities.
  std::filesystem::create_directory(dir_ / "certs");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // variables point to it.
  std::ofstream(dir_ / "ca.crt") << ca.cert_pem();
  ::setenv("SSL_CERT_FILE", (dir_ / "ca.crt").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir_ / "certs").c_str(), 1);
}

// Guards that overlap must end in reverse order, as each restores the values it found.
TrustOnly::~TrustOnly() {
  put_env("SSL_CERT_FILE", saved_file_);
  put_env("SSL_CERT_DIR", saved_dir_);
  std::error_code ignored;
  // The error code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace tidemark::test
