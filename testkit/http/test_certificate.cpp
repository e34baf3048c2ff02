/*
 * Makes a P-256 key and a self-signed X.509 certificate in memory, then writes both as PEM files
 * into a new temporary folder. Each OpenSSL object and each open file sits in a unique_ptr with
 * its own deleter, so an early error return releases what exists so far. The folder is held by a
 * shared_ptr that moves into the returned object, which keeps the files there for as long as a
 * copy of it lives.
 */
#include "http/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <stdexcept>

namespace palv::testkit {
namespace {

constexpr long valid_for_seconds = 7L * 24 * 60 * 60;
// Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
// behind.
constexpr long backdated_seconds = 60L * 60;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The certificate is both subject and issuer in the context. "hash" is computed from the subject's
// public key, so the key must be set before this runs. X509_add_ext stores a copy, so the local
// extension is still freed here; -1 appends it.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<TestCertificate> TestCertificate::create(const std::string& names) {
  std::shared_ptr<const TempDir> folder;
  try {
    folder = std::make_shared<const TempDir>("palv-cert");
  } catch (const std::exception& e) {
    return err(e.what());
  }
  const auto cert_file = folder->path() / "cert.pem";
  const auto key_file = folder->path() / "key.pem";

  // An EC key: quick to make, unlike RSA, and accepted by every TLS stack in use.
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!key || !cert) return err("making the test key failed");

  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return err("making the certificate serial failed");
  }
  serial >>= 1;  // positive
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -backdated_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_for_seconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The name is copied, so the CN must already be in the subject.
  X509_set_issuer_name(cert.get(), name);
  // Self-signed, so it is its own authority: a client trusts it by taking it as its CA file.
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), NID_subject_alt_name, names.c_str())) {
    return err("making the certificate extensions failed");
  }
  // The signature covers all the fields above, so a change made after this line would invalidate
  // it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return err("signing the certificate failed");

  std::unique_ptr<std::FILE, FileClose> cert_out(std::fopen(cert_file.c_str(), "w"));
  if (!cert_out || PEM_write_X509(cert_out.get(), cert.get()) != 1) {
    return err("writing " + cert_file.string() + " failed");
  }
  // Both files are closed, and so flushed, when create returns, before the caller can open them.
  std::unique_ptr<std::FILE, FileClose> key_out(std::fopen(key_file.c_str(), "w"));
  // With no cipher given the key is written unencrypted, so reading it needs no passphrase.
  if (!key_out ||
      PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return err("writing " + key_file.string() + " failed");
  }
  return TestCertificate(std::move(folder), cert_file, key_file);
}

}  // namespace palv::testkit
