// A request path as the page's scheme handler receives it, against a small packed site. Any path
// is answered by a stored file or by nothing: the answer is always one of the packed keys, its
// body is that key's file, and it carries the content-security policy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "fuzz_check.hpp"

namespace palv::fw::packs {
const AssetPack& fixture_assets();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palv::fw;
  static const AssetProvider assets(packs::fixture_assets());
  static const std::vector<std::string_view> keys = assets.list();
  static const AppConfig config = [] {
    AppConfig c;
    c.csp = {{"default-src", "'self'"}, {"script-src", "'self'"}};
    return c;
  }();
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const AssetEntry* exact = assets.find(path);
  FUZZ_CHECK(exact == nullptr || exact->path == path);
  FUZZ_CHECK((exact != nullptr) == (std::find(keys.begin(), keys.end(), path) != keys.end()));

  const auto answer = serve_asset(assets, config, path);
  FUZZ_CHECK(answer.has_value());  // the packed site has its boot document
  FUZZ_CHECK(std::find(keys.begin(), keys.end(), answer->path) != keys.end());
  FUZZ_CHECK(answer->csp.has_value() && answer->csp->starts_with("default-src 'self'; script-src 'self'"));
  FUZZ_CHECK(!answer->content_type.empty());
  const auto body = assets.get(answer->path);
  FUZZ_CHECK(body.has_value() && *body == answer->body);
  return 0;
}
