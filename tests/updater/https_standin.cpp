/*
 * Serves HTTPS on the loopback address from a thread of its own and answers GET requests from a
 * route table the test may change while it runs. The constructor writes a fresh certificate and
 * key, loads them into the server, binds a port and returns once the accept loop is running.
 * Request handlers share the routes and the hit counts with set() and hits() under one mutex, and
 * copy a route out before building the reply. The destructor ends the loop and joins the thread
 * before the folder and the members go, because the handlers use this object.
 */
#include "https_standin.hpp"

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace palv::updater::test {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here is freed afterwards.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("making a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1 that is its own trust anchor.
void make_certificate(const std::filesystem::path& cert_path,
                      const std::filesystem::path& key_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("making a test certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day from now, so a slightly late clock does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Clients match an IP address against this extension, so the common name alone would not do.
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("signing a test certificate");
  }
  // Both files are closed on return, so their contents are flushed before the server loads them.
  std::unique_ptr<FILE, FileCloser> c(std::fopen(cert_path.c_str(), "wb"));
  std::unique_ptr<FILE, FileCloser> k(std::fopen(key_path.c_str(), "wb"));
  if (!c || !k || PEM_write_X509(c.get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("writing a test certificate");
  }
}

}  // namespace

HttpsStandin::HttpsStandin() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "palv-https-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("making a certificate folder");
  folder_ = templ;
  ca_file_ = folder_ / "cert.pem";
  const auto key_file = folder_ / "key.pem";
  make_certificate(ca_file_, key_file);

  server_ = std::make_unique<httplib::SSLServer>(ca_file_.c_str(), key_file.c_str());
  if (!server_->is_valid()) throw std::runtime_error("starting the HTTPS stand-in");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Route route;
    {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so requests answered with 404 count too.
      ++hits_[req.path];
      const auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      route = it->second;
    }
    res.status = route.status;
    if (route.status == 204) return;
    if (!route.chunked) {
      res.set_content(route.body, route.content_type.c_str());
      return;
    }
    // The provider runs after this handler has returned, so it shares ownership of the body.
    auto body = std::make_shared<std::string>(std::move(route.body));
    res.set_chunked_content_provider(
        route.content_type.c_str(), [body](std::size_t offset, httplib::DataSink& sink) {
          // A body of 10000 bytes goes out as 4096, 4096 and 1808; the third call sees 8192 + 4096
          // >= 10000 and finishes. An empty body finishes on the first call without a write.
          constexpr std::size_t piece = 4096;
          if (offset < body->size()) {
            const std::size_t n = std::min(piece, body->size() - offset);
            sink.write(body->data() + offset, n);
          }
          if (offset + piece >= body->size()) sink.done();
          return true;
        });
  });
  // bind_to_any_port listens at once, so requests queue until the accept loop runs.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("binding the HTTPS stand-in");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a loop that has started; wait (bounded) until it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the HTTPS stand-in did not start");
    }
    std::this_thread::yield();
  }
}

HttpsStandin::~HttpsStandin() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ec);
}

std::string HttpsStandin::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsStandin::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::size_t HttpsStandin::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace palv::updater::test
