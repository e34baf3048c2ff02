#pragma once
// A loopback HTTPS server for the updater tests: a certificate made at start, routes set by
// the test, a count of requests per path.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace palv::updater::test {

struct Route {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  bool chunked = false;  // no Content-Length: the body goes out in pieces
};

class HttpsStandin {
 public:
  HttpsStandin();  // binds 127.0.0.1 port 0; throws when it cannot
  ~HttpsStandin();
  HttpsStandin(const HttpsStandin&) = delete;
  HttpsStandin& operator=(const HttpsStandin&) = delete;

  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  void set(const std::string& path, Route route);
  std::size_t hits(const std::string& path) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::size_t> hits_;
};

}  // namespace palv::updater::test
