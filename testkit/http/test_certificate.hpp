#pragma once
// A throwaway certificate for the HTTPS stand-ins, made with OpenSSL when a test runs.

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "http/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace palv::testkit {

// A throwaway self-signed certificate and key, written as PEM files into a fresh temporary
// folder. Copies share the folder, removed with the last copy.
class TestCertificate {
 public:
  // `names`: the subject alternative names in OpenSSL's form.
  static Result<TestCertificate> create(const std::string& names = "IP:127.0.0.1,DNS:localhost");

  const std::filesystem::path& cert_file() const { return cert_; }
  const std::filesystem::path& key_file() const { return key_; }
  StandInTls tls() const { return {cert_, key_}; }

 private:
  TestCertificate(std::shared_ptr<const TempDir> folder, std::filesystem::path cert,
                  std::filesystem::path key)
      : folder_(std::move(folder)), cert_(std::move(cert)), key_(std::move(key)) {}
  std::shared_ptr<const TempDir> folder_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
};

}  // namespace palv::testkit
