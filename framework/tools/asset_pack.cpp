// Build-time packer of the front-end build folder: every file becomes one Brotli body in a
// generated C++ source, with a perfect-hash index over the paths, the SHA-256 hash of every
// script for the content-security policy, and the inline-script hashes of every HTML document.
//
// usage: palv_fw_asset_pack <folder> <output.cpp> <function name>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/asset_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/assets/x.js"
  std::string raw;
  std::string packed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_source(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Contents of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string lo = lower(html);
  std::size_t pos = 0;
  while ((pos = lo.find("<script", pos)) != std::string::npos) {
    const auto tag_end = lo.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = lo.substr(pos, tag_end - pos);
    const auto close = lo.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos && tag.find("\tsrc=") == std::string::npos &&
        tag.find("\nsrc=") == std::string::npos) {
      std::string body = html.substr(tag_end + 1, close - tag_end - 1);
      if (!body.empty()) out.push_back(std::move(body));
    }
    pos = close + 1;
  }
  return out;
}

std::string escape_text(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // '?' too: "??=" and its kin would read as trigraphs to a compiler that still has them.
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out;
}

// Places every path in its own slot: buckets by g mod r, largest first, each with the first
// displacement pair that lands all of its paths on free slots.
bool build_index(const std::vector<File>& files, std::uint64_t key,
                 std::vector<std::array<std::uint32_t, 2>>& displacements,
                 std::vector<std::size_t>& slot_of) {
  const auto n = static_cast<std::uint32_t>(files.size());
  const std::uint32_t r = std::max<std::uint32_t>(1, (n + 4) / 5);
  std::vector<palv::fw::detail::AssetHashes> hashes;
  for (const auto& f : files) hashes.push_back(palv::fw::detail::asset_hash(key, f.path));
  std::vector<std::vector<std::size_t>> buckets(r);
  for (std::size_t i = 0; i < files.size(); ++i) buckets[hashes[i].g % r].push_back(i);
  std::vector<std::uint32_t> order(r);
  for (std::uint32_t i = 0; i < r; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
  displacements.assign(r, {0, 0});
  slot_of.assign(files.size(), 0);
  std::vector<bool> used(n, false);
  for (auto b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (std::uint64_t d = 0; d < static_cast<std::uint64_t>(n) * n && !placed; ++d) {
      const auto d1 = static_cast<std::uint32_t>(d / n);
      const auto d2 = static_cast<std::uint32_t>(d % n);
      std::vector<std::uint32_t> slots;
      bool ok = true;
      for (auto i : bucket) {
        const auto s = palv::fw::detail::asset_slot(hashes[i], d1, d2, n);
        if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t k = 0; k < bucket.size(); ++k) {
        used[slots[k]] = true;
        slot_of[bucket[k]] = slots[k];
      }
      displacements[b] = {d1, d2};
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: palv_fw_asset_pack <folder> <output.cpp> <function name>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];

  std::vector<File> files;
  if (fs::is_directory(root)) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      File f;
      f.path = "/" + fs::relative(e.path(), root).generic_string();
      f.raw = read_file(e.path());
      if (f.raw.size() > 0x7fffffffU) {
        std::cerr << "asset too large: " << f.path << "\n";
        return 1;
      }
      files.push_back(std::move(f));
    }
  } else {
    std::cerr << "palv_fw_asset_pack: " << root << " is not a folder; packing no assets\n";
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  std::size_t total = 0;
  for (auto& f : files) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(f.raw.size()) + 16);
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               f.raw.size(), reinterpret_cast<const std::uint8_t*>(f.raw.data()),
                               &out_size, out.data())) {
      std::cerr << "compressing " << f.path << " failed\n";
      return 1;
    }
    f.packed.assign(reinterpret_cast<const char*>(out.data()), out_size);
    total += out_size;
  }
  if (total > 0xffffffffULL) {
    std::cerr << "assets too large\n";
    return 1;
  }

  std::uint64_t key = 0;
  std::vector<std::array<std::uint32_t, 2>> displacements;
  std::vector<std::size_t> slot_of;
  if (!files.empty()) {
    bool found = false;
    for (std::uint64_t k = 1; k < 10000 && !found; ++k) {
      key = 0x9e3779b97f4a7c15ULL * k;
      found = build_index(files, key, displacements, slot_of);
    }
    if (!found) {
      std::cerr << "no perfect-hash index found\n";
      return 1;
    }
  }

  std::ostringstream o;
  o << "// Generated by palv_fw_asset_pack from " << root.generic_string() << ". Do not edit.\n";
  o << "#include \"framework/assets.hpp\"\n\nnamespace {\n\n";
  std::vector<std::size_t> offsets;
  if (!files.empty()) {
    o << "const unsigned char blob[] =\n";
    std::size_t offset = 0;
    for (const auto& f : files) {
      offsets.push_back(offset);
      for (std::size_t i = 0; i < f.packed.size(); i += 96) {
        o << "  \"" << escape_text(std::string_view(f.packed).substr(i, 96)) << "\"\n";
      }
      offset += f.packed.size();
    }
    o << "  \"\";\n\n";
    std::vector<std::size_t> by_slot(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_slot[slot_of[i]] = i;
    o << "const palv::fw::AssetEntry entries[] = {\n";
    for (auto i : by_slot) {
      o << "  {\"" << escape_text(files[i].path) << "\", " << offsets[i] << "u, "
        << files[i].packed.size() << "u, " << files[i].raw.size() << "u},\n";
    }
    o << "};\n\nconst std::array<std::uint32_t, 2> displacements[] = {\n";
    for (const auto& d : displacements) o << "  {" << d[0] << "u, " << d[1] << "u},\n";
    o << "};\n\n";
  }
  std::vector<std::string> scripts;
  for (const auto& f : files) {
    const auto lo = lower(f.path);
    if (lo.ends_with(".js") || lo.ends_with(".mjs")) scripts.push_back(sha256_source(f.raw));
  }
  if (!scripts.empty()) {
    o << "const std::string_view script_hashes[] = {\n";
    for (const auto& s : scripts) o << "  \"" << s << "\",\n";
    o << "};\n\n";
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> docs;
  for (const auto& f : files) {
    const auto lo = lower(f.path);
    if (!(lo.ends_with(".html") || lo.ends_with(".htm"))) continue;
    std::vector<std::string> hashes;
    for (const auto& s : inline_scripts(f.raw)) hashes.push_back(sha256_source(s));
    docs.emplace_back(f.path, std::move(hashes));
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].second.empty()) continue;
    o << "const std::string_view doc_hashes_" << i << "[] = {\n";
    for (const auto& h : docs[i].second) o << "  \"" << h << "\",\n";
    o << "};\n";
  }
  if (!docs.empty()) {
    o << "const palv::fw::DocumentHashes documents[] = {\n";
    for (std::size_t i = 0; i < docs.size(); ++i) {
      o << "  {\"" << escape_text(docs[i].first) << "\", ";
      if (docs[i].second.empty()) {
        o << "{}";
      } else {
        o << "doc_hashes_" << i;
      }
      o << "},\n";
    }
    o << "};\n\n";
  }
  o << "}  // namespace\n\n";
  o << "namespace palv::fw::packs {\n\nconst AssetPack& " << function << "() {\n";
  o << "  static const AssetPack pack{\n";
  if (files.empty()) {
    o << "      {}, {}, 0, {}, {}, {}};\n";
  } else {
    o << "      entries,\n      std::span<const unsigned char>(blob, sizeof(blob) - 1),\n"
      << "      " << key << "ULL,\n      displacements,\n      "
      << (scripts.empty() ? "{}" : "script_hashes") << ",\n      "
      << (docs.empty() ? "{}" : "documents") << "};\n";
  }
  o << "  return pack;\n}\n\n}  // namespace palv::fw::packs\n";

  const std::string text = o.str();
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
