/*
 * Checks how packed assets are stored, looked up and served, then the product settings and version
 * ordering. The asset tests wrap a pack in an AssetProvider and mostly compare its output with the
 * source files on disk, so the pack and the fixture directory must stay in step. Requests go
 * through serve_asset, whose result carries the chosen path, its body, a content type and a policy
 * header built from the configuration and that path's hashes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/generated_context.hpp"

namespace palv::fw::packs {
const AssetPack& fixture_assets();
}

namespace palv::fw {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps newlines untranslated, so bytes compare exactly. The path must be relative,
// because joining an absolute one would discard the fixture directory; callers therefore cut the
// leading slash. A file that cannot be opened yields an empty string.
std::string read_fixture(const std::string& rel) {
  std::ifstream in(fs::path(PALV_FW_FIXTURE_DIR) / rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Spells a hash as the policy header does, quotes included. The 32 digest bytes encode to 44
// base64 characters plus a terminating zero, which fits the 64-byte buffer; the returned length
// leaves that zero out.
std::string policy_hash(const std::vector<std::uint8_t>& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(content.data(), content.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Parsed on first use and kept for the whole run. A parse failure throws out of the initialiser,
// so the calling test fails with the parser's message and the next caller tries again.
const AppConfig& product_config() {
  static const AppConfig config = [] {
    auto c = parse_app_config(generated_app_config());
    if (!c) throw std::runtime_error(c.error());
    return std::move(c).value();
  }();
  return config;
}

TEST(Assets, EveryPackedFileDecompressesToItsSource) {
  AssetProvider assets(packs::fixture_assets());
  auto paths = assets.list();
  std::sort(paths.begin(), paths.end());
  const std::vector<std::string_view> expected = {
      "/about.html", "/assets/index-Ab3_x-9z.js", "/assets/index-Zz9Yy8Xx.css",
      "/assets/lazy-Q1w2e3r4.js", "/badge.svg", "/docs/index.html", "/favicon.png", "/index.html"};
  EXPECT_EQ(paths, expected);
  for (auto p : paths) {
    SCOPED_TRACE(std::string(p));
    auto body = assets.get(p);
    ASSERT_TRUE(body);
    EXPECT_EQ(as_text(*body), read_fixture(std::string(p.substr(1))));
    EXPECT_EQ(assets.find(p)->path, p);
  }
}

TEST(Assets, RequestsFallBackToTheBootDocument) {
  AssetProvider assets(packs::fixture_assets());
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  // The served path may be the request itself, the request without its query, or the request with
  // .html or /index.html added: /about gives /about.html and /docs gives /docs/index.html.
  // Matching is case-sensitive, so /Favicon.png gets the boot document, as does /docs/ with its
  // trailing slash.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/not/in/the/table", "/index.html", "text/html"},
      {"/Favicon.png", "/index.html", "text/html"},
      {"/favicon.png", "/favicon.png", "image/png"},
      {"/favicon.png?v=2", "/favicon.png", "image/png"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/index.html", "text/html"},
      {"/assets/index-Ab3_x-9z.js", "/assets/index-Ab3_x-9z.js", "text/javascript"},
      {"/assets/index-Zz9Yy8Xx.css", "/assets/index-Zz9Yy8Xx.css", "text/css"},
      {"/badge.svg", "/badge.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = serve_asset(assets, product_config(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, c.served);
    EXPECT_EQ(r->content_type, c.type);
    // Every document type runs under the policy: an SVG can hold a script as HTML can.
    ASSERT_TRUE(r->csp);
    // Hashes are looked up by the served path, not the request, so /about must carry the policy of
    // /about.html.
    EXPECT_EQ(*r->csp, csp_header(product_config(), assets.csp_hashes(c.served)));
    EXPECT_EQ(as_text(r->body), read_fixture(std::string(c.served).substr(1)));
  }
}

TEST(Assets, PolicyListsTheHashOfEveryScriptOverItsDecompressedBody) {
  AssetProvider assets(packs::fixture_assets());
  std::vector<std::string> script_hashes;
  for (auto p : assets.list()) {
    if (p.ends_with(".js")) script_hashes.push_back(policy_hash(*assets.get(p)));
  }
  ASSERT_EQ(script_hashes.size(), 2u);
  // The quoted prefix takes 8 characters, the base64 text 44 and the closing quote 1, which makes
  // 53.
  for (const auto& h : script_hashes) EXPECT_EQ(h.size(), 53u);

  auto boot = serve_asset(assets, product_config(), "/");
  ASSERT_TRUE(boot && boot->csp);
  std::string expected_script_src = "script-src 'self'";
  auto served = assets.csp_hashes("/index.html");
  ASSERT_EQ(served.size(), 2u);  // no inline scripts in the boot document
  // Takes the hashes in the order the provider gives them, so their order in the header is checked
  // against the provider and not against a fixed list.
  for (auto h : served) {
    EXPECT_NE(std::find(script_hashes.begin(), script_hashes.end(), std::string(h)), script_hashes.end());
    expected_script_src += " " + std::string(h);
  }
  EXPECT_EQ(*boot->csp,
            "base-uri 'self'; connect-src 'self' ipc: http://ipc.localhost https://us.i.posthog.com "
            "https://eu.i.posthog.com; default-src 'self'; font-src 'self'; form-action 'none'; "
            "frame-src 'none'; img-src 'self' data: https:; object-src 'none'; " +
                expected_script_src + "; style-src 'self' 'unsafe-inline'");

  // A document with an inline script gets that script's hash after the shared ones.
  auto docs = assets.csp_hashes("/docs/index.html");
  ASSERT_EQ(docs.size(), 3u);
  const std::string inline_body = "window.docsInline = 1;";
  EXPECT_EQ(docs[2], policy_hash(std::vector<std::uint8_t>(inline_body.begin(), inline_body.end())));
}

TEST(Assets, TheContextCarriesTheWindowIconAsRawRgba) {
  const auto context = generated_context(packs::fixture_assets());
  ASSERT_EQ(context.window_icon.size(), 32u * 32u * 4u);
  // Pixels are stored row by row, four bytes each with alpha last: (16, 16) reads byte (16 * 32 +
  // 16) * 4 + 3 = 2115 of 4096.
  const auto alpha = [&](int x, int y) { return context.window_icon[(y * 32 + x) * 4 + 3]; };
  // A rounded tile: clear in the corner, opaque in the middle.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(Assets, ABodyThatDoesNotDecompressIsMissing) {
  static const unsigned char blob[] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
  static const AssetEntry entries[] = {{"/index.html", 0, sizeof(blob), 100}};
  static const std::array<std::uint32_t, 2> displacements[] = {{0, 0}};
  const AssetPack pack{entries, blob, 1, displacements, {}, {}};
  AssetProvider assets(pack);
  // Finding the entry shows that the failures below come from the body and not from the lookup.
  ASSERT_NE(assets.find("/index.html"), nullptr);
  EXPECT_FALSE(assets.get("/index.html"));
  EXPECT_FALSE(serve_asset(assets, product_config(), "/"));

  // A recorded size smaller than the real one fails too, rather than overrunning.
  const auto& fixture = packs::fixture_assets();
  // The provider is a temporary, so this relies on find returning a pointer into the pack's own
  // table.
  const AssetEntry* real = AssetProvider(fixture).find("/index.html");
  ASSERT_NE(real, nullptr);
  // Offset and size still select the genuine compressed bytes, so the one byte missing from
  // raw_size is the only thing wrong.
  const AssetEntry short_entry[] = {{"/index.html", real->offset, real->size, real->raw_size - 1}};
  const AssetPack short_pack{short_entry, fixture.blob, 1, displacements, {}, {}};
  EXPECT_FALSE(AssetProvider(short_pack).get("/index.html"));

  // A pack with no entries must report a miss, not index into an empty table.
  const AssetPack empty{};
  EXPECT_FALSE(AssetProvider(empty).get("/index.html"));
}

TEST(Config, IsTheApplicationsOwn) {
  const auto& c = product_config();
  EXPECT_EQ(c.product_name, "Palvenor");
  EXPECT_EQ(c.version.to_string(), "0.1.1");
  // The build's version macro and the configuration must agree, so a version change has to touch
  // both.
  EXPECT_EQ(c.version.to_string(), PALV_PROJECT_VERSION);
  EXPECT_EQ(c.package_authors, "");
  EXPECT_EQ(c.build_package_name, "vantrel-gateway-app");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Palvenor");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 750);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.incognito || w.fullscreen || w.maximized || w.center);
  std::vector<std::string> directives;
  for (const auto& [d, s] : c.csp) directives.push_back(d);
  EXPECT_TRUE(std::is_sorted(directives.begin(), directives.end()));
  EXPECT_EQ(directives.size(), 10u);
}

TEST(SemVer, ParsesAndOrders) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case parse_cases[] = {
      {"0.1.1", true},  {"1.2.3-beta.1+build.5", true}, {"01.1.1", false}, {"1.1", false},
      {"1.1.1.", false}, {"v1.1.1", false},             {"1.1.1-", false}, {"", false},
      {"1.1.x", false},
  };
  for (const auto& c : parse_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SemVer::parse(c.text).ok(), c.ok);
  }
  auto v = [](const char* t) { return SemVer::parse(t).value(); };
  EXPECT_LT(compare(v("0.1.1"), v("0.2.0")), 0);
  EXPECT_LT(compare(v("1.0.0-alpha"), v("1.0.0")), 0);
  // Numeric parts compare as numbers: 2 comes before 10, though as text 10 would sort first.
  EXPECT_LT(compare(v("1.0.0-alpha.2"), v("1.0.0-alpha.10")), 0);
  EXPECT_LT(compare(v("1.0.0-2"), v("1.0.0-alpha")), 0);
  EXPECT_EQ(compare(v("1.0.0+a"), v("1.0.0+b")), 0);
  EXPECT_GT(compare(v("0.10.0"), v("0.9.9")), 0);
}

}  // namespace
}  // namespace palv::fw
