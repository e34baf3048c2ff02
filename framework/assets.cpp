/*
 * Turns a request path into a decompressed asset with its content type and content security
 * policy. serve_asset tidies the path and tries several keys through AssetProvider::get, which
 * locates an entry with find and unpacks its Brotli body into a new buffer. The provider reads the
 * pack through a pointer, so the pack must outlive it.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>


#include "core/logging.hpp"
#include "framework/asset_hash.hpp"
#include "framework/config.hpp"
#include "framework/log_target.hpp"

namespace palv::fw {

// Two-level hash lookup: one hash picks a displacement pair, then the pair and the other two
// hashes pick the slot. With d = {2, 5}, f1 = 3, f2 = 4 and 10 entries the sum is 5 + 3 * 2 + 4 =
// 15, which gives slot 5.
const AssetEntry* AssetProvider::find(std::string_view path) const {
  const auto& p = *pack_;
  // Both sizes are divisors below, so an empty table has to leave here.
  if (p.entries.empty() || p.displacements.empty()) return nullptr;
  const auto h = detail::asset_hash(p.hash_key, path);
  const auto& d = p.displacements[h.g % p.displacements.size()];
  const auto index = detail::asset_slot(h, d[0], d[1], static_cast<std::uint32_t>(p.entries.size()));
  const AssetEntry& e = p.entries[index];
  // A path that is not in the pack also hashes to some slot, so the stored path has the last word.
  return e.path == path ? &e : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (e == nullptr) return std::nullopt;
  // An entry that reaches past the end of the blob counts as not found instead of being read out
  // of bounds.
  if (static_cast<std::size_t>(e->offset) + e->size > pack_->blob.size()) return std::nullopt;
  std::vector<std::uint8_t> out(e->raw_size);
  std::size_t decoded = out.size();
  // The buffer is exactly the recorded size: a body that would decode to more fails here.
  const auto status = BrotliDecoderDecompress(e->size, pack_->blob.data() + e->offset, &decoded,
                                              out.data());
  // A body shorter than recorded still decodes successfully, so the decoded count is compared as
  // well.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->raw_size) {
    PALV_WARN(log_target, "embedded asset does not decompress", {"path", path});
    return std::nullopt;
  }
  return out;
}

std::vector<std::string_view> AssetProvider::list() const {
  std::vector<std::string_view> out;
  out.reserve(pack_->entries.size());
  for (const auto& e : pack_->entries) out.push_back(e.path);
  return out;
}

// The pack-wide script hashes come first, then the inline ones of the matching document. A path
// that is no listed document gets the shared hashes alone.
std::vector<std::string_view> AssetProvider::csp_hashes(std::string_view document_path) const {
  std::vector<std::string_view> out(pack_->script_hashes.begin(), pack_->script_hashes.end());
  for (const auto& d : pack_->documents) {
    if (d.path == document_path) out.insert(out.end(), d.inline_script_hashes.begin(), d.inline_script_hashes.end());
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry table[] = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".map", "application/json"},    {".png", "image/png"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".webp", "image/webp"},
      {".svg", "image/svg+xml"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},        {".woff", "font/woff"},
      {".ttf", "font/ttf"},            {".otf", "font/otf"},
      {".wasm", "application/wasm"},   {".txt", "text/plain"},
      {".wav", "audio/wav"},           {".mp3", "audio/mpeg"},
  };
  // The dot is looked for in the last segment, so "/v1.2/readme" has no extension and falls
  // through to the octet-stream type.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot);
    for (const auto& e : table) {
      if (ext.size() == e.ext.size() &&
          std::equal(ext.begin(), ext.end(), e.ext.begin(), [](char a, char b) {
            // The table is lower case, so folding the request's side is enough: ".PNG" matches
            // ".png".
            return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
          }))
        return e.type;
    }
  }
  return "application/octet-stream";
}

// For "settings?tab=2" the query is cut and a slash put in front, then "/settings",
// "/settings.html", "/settings/index.html" and "/index.html" are tried in that order; the first
// that loads is served.
std::optional<AssetResponse> serve_asset(const AssetProvider& assets, const AppConfig& config,
                                         std::string_view request_path) {
  std::string path(request_path);
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');

  // The last fallback is the boot document by its absolute key: the stored keys all begin with
  // a slash, so the bare "index.html" could never match.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    auto body = assets.get(candidates[i]);
    if (!body) continue;
    if (i > 0) PALV_DEBUG(log_target, "asset not found; serving another", {"path", path}, {"served", candidates[i]});
    AssetResponse r;
    r.path = candidates[i];
    r.body = std::move(*body);
    // The type follows the key that was served: a missing "/logo.png" answered by "/index.html"
    // goes out as text/html.
    r.content_type = std::string(content_type_for(r.path));
    // Every answer carries the policy, not only HTML: an SVG or XML document opened on its
    // own is a document too, and would otherwise run its scripts unchecked.
    const auto hashes = assets.csp_hashes(r.path);
    r.csp = csp_header(config, hashes);
    return r;
  }
  PALV_WARN(log_target, "asset not found and no boot document", {"path", path});
  return std::nullopt;
}

}  // namespace palv::fw
