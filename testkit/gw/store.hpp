#pragma once
// JSON files of the stand-in gateway's state under <data dir>/state, each replaced
// atomically (temporary beside it, then rename), and read back with caps: a file past the
// size cap, nested past the depth cap or not strict JSON is refused, never half-taken. Journals
// (one JSON value per line) are appended to instead.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace palv::testkit::gw {

class Store {
 public:
  static constexpr std::size_t max_file_bytes = 64u << 20;
  // Deeper than a request line may be (128), since stored records wrap what the client sent.
  static constexpr std::size_t max_depth = 160;

  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // nullopt when the file does not exist, or (with `error` set) when it cannot be used.
  std::optional<nlohmann::json> read(const std::string& name, std::string& error) const;
  bool write(const std::string& name, const nlohmann::json& value, std::string& error) const;
  void remove(const std::string& name) const;
  // Appends `line` and a line end in one write, making the file and its folder when missing:
  // once this returns, the line outlives this process. The data directory is never made.
  bool append_line(const std::string& name, const std::string& line, std::string& error) const;
  // The file's lines that are strict JSON (a line cut short by a kill is skipped); none when
  // the file does not exist, or (with `error` set) when it is past the size cap.
  std::vector<nlohmann::json> read_lines(const std::string& name, std::string& error) const;
  // Names ("sub/x.json") of the finished files in a sub-folder; temporaries are skipped.
  std::vector<std::string> list(const std::string& subdir) const;

 private:
  std::string dir_;
};

}  // namespace palv::testkit::gw
