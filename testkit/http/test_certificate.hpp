#pragma once
// A throwaway certificate for the HTTPS stand-ins, made with OpenSSL when a test runs.

#include <filesystem>
#include <memory>

#include "core/result.hpp"
#include "http/stand_in.hpp"

namespace palv::testkit {

// A throwaway self-signed certificate and key for 127.0.0.1 and localhost, written as PEM
// files into a fresh temporary folder. Copies share the folder, removed with the last copy.
class TestCertificate {
 public:
  static Result<TestCertificate> create();

  const std::filesystem::path& cert_file() const { return files_->cert; }
  const std::filesystem::path& key_file() const { return files_->key; }
  StandInTls tls() const { return {files_->cert, files_->key}; }

 private:
  struct Files {
    std::filesystem::path folder;
    std::filesystem::path cert;
    std::filesystem::path key;
    ~Files();
  };
  explicit TestCertificate(std::shared_ptr<Files> files) : files_(std::move(files)) {}
  std::shared_ptr<Files> files_;
};

}  // namespace palv::testkit
