/*
 * Pins down which addresses the application treats as its own, which it hands to the system and
 * which it refuses, by running tables of literal cases through the policy functions. The scope
 * test alone needs a setup: it compiles the generated access table, takes the grant for the main
 * caller and checks its rows against that grant's scopes. The other tests pass a URI, with flags
 * where needed, straight to one function, so their rows don't depend on order. Each row runs under
 * a SCOPED_TRACE, so that a failed expectation names its row.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/acl.hpp"
#include "framework/generated_context.hpp"
#include "framework/link_policy.hpp"

namespace palv::fw {
namespace {

TEST(Navigation, StaysOnTheApplicationsOrigin) {
  struct Case {
    const char* uri;
    bool own;
  };
  // The host has to match whole: a prefix comparison would also accept "localhostx" and the longer
  // dotted host. A bare origin and one followed directly by a query both count. The comparison is
  // case-sensitive, so the upper-case scheme is refused here, although opens_externally accepts an
  // upper-case web scheme.
  const Case cases[] = {
      {"palvenor://localhost/index.html", true}, {"palvenor://localhost", true},
      {"palvenor://localhost/?x", true},         {"palvenor://localhost.evil.com/", false},
      {"palvenor://localhostx/", false},         {"palvenor://other/", false},
      {"https://localhost/", false},             {"about:blank", false},
      {"PALVENOR://localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_app_origin(c.uri), c.own);
  }
}

TEST(Navigation, OnlyTheOwnPageMayRecordAndOnlyAudio) {
  struct Case {
    const char* uri;
    bool audio;
    bool video;
    bool allowed;
  };
  // Capture needs all three at once: the own origin, audio asked for and video not. A request for
  // both is refused whole rather than cut down to audio, and one that asks for neither is refused
  // too.
  const Case cases[] = {
      {"palvenor://localhost/index.html", true, false, true},
      {"palvenor://localhost/index.html", false, true, false},
      {"palvenor://localhost/index.html", true, true, false},
      {"palvenor://localhost/index.html", false, false, false},
      {"https://example.com/", true, false, false},
      {"palvenor://localhost.evil.com/", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + (c.audio ? " audio" : "") + (c.video ? " video" : ""));
    EXPECT_EQ(page_may_capture(c.uri, c.audio, c.video), c.allowed);
  }
}

TEST(Navigation, UserOpenedLinksGoToTheSystemHandler) {
  const LinkActivation new_window{.link_clicked = true, .new_window = true, .button = 1};
  const LinkActivation plain{.link_clicked = true, .button = 1};
  const LinkActivation with_ctrl{.link_clicked = true, .button = 1, .ctrl = true};
  const LinkActivation with_shift{.link_clicked = true, .button = 1, .shift = true};
  // Alt, meta and the middle button are combined with new_window, which is accepted by itself. A
  // plain click is refused anyway, so without new_window these rows would pass even if the
  // modifier or button were ignored.
  const LinkActivation with_alt{.link_clicked = true, .new_window = true, .button = 1, .alt = true};
  const LinkActivation with_meta{.link_clicked = true, .new_window = true, .button = 1, .meta = true};
  const LinkActivation middle{.link_clicked = true, .new_window = true, .button = 2};
  const LinkActivation scripted{.new_window = true};
  struct Case {
    const char* name;
    const char* uri;
    LinkActivation link;
    bool external;
  };
  // Both the gesture and the scheme must qualify. The file and javascript rows use the accepted
  // new-window gesture, so only their scheme can refuse them; the gesture rows use an accepted
  // https address, so only the gesture can.
  const Case cases[] = {
      {"new-window https link", "https://example.com/", new_window, true},
      {"new-window http link", "http://example.com/", new_window, true},
      {"mailto", "mailto:a@example.com", new_window, true},
      {"tel", "tel:+123", new_window, true},
      {"ctrl-click", "https://example.com/", with_ctrl, true},
      {"shift-click", "https://example.com/", with_shift, true},
      {"plain click stays refused", "https://example.com/", plain, false},
      {"alt held", "https://example.com/", with_alt, false},
      {"meta held", "https://example.com/", with_meta, false},
      {"middle button", "https://example.com/", middle, false},
      {"script navigation", "https://example.com/", scripted, false},
      {"file scheme", "file:///etc/passwd", new_window, false},
      {"javascript scheme", "javascript:alert(1)", new_window, false},
      {"upper-case scheme", "HTTPS://example.com/", new_window, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opens_externally(c.uri, c.link), c.external);
  }
}

TEST(Navigation, TheViewDownloadsOnlyWhatThePageStartsFromItsOwnOrigin) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  // A blob URI carries the origin of its creator after the "blob:" prefix, so it is judged by that
  // inner origin: the same form passes for the application and fails for another site. A data URI
  // names no origin and is refused, as is the empty string.
  const Case cases[] = {
      {"palvenor://localhost/assets/report.txt", true},
      {"blob:palvenor://localhost/5f0c6d1e-8a47-4c5a-9d87-2b0f1c3e4a55", true},
      {"https://example.com/file.zip", false},
      {"blob:https://example.com/5f0c6d1e", false},
      {"palvenor://localhost.evil.com/x", false},
      {"data:text/plain,hi", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(page_may_download(c.uri), c.allowed);
  }
}

TEST(Opener, AllowsOnlyUrlsInItsScopes) {
  auto acl = Acl::compile(generated_acl_table());
  ASSERT_TRUE(acl);
  auto granted = acl->check("plugin:opener|open_url", Caller{"main", true});
  ASSERT_TRUE(granted);
  // An empty optional means that the caller named no program to open the address with.
  const std::optional<std::string> system;
  const std::optional<std::string> in_app = "inAppBrowser";
  struct Case {
    const char* url;
    std::optional<std::string> with;
    bool allowed;
  };
  // The answer depends on the address and the program together. Plain http to example.com passes
  // for the system handler but not for the in-app browser, which does accept http on localhost
  // port 1420. The last row pairs an accepted address with a program path outside the scopes and
  // is refused.
  const Case cases[] = {
      {"https://example.com/a", system, true},
      {"http://example.com/", system, true},
      {"mailto:a@example.com", system, true},
      {"tel:+123", system, true},
      {"file:///etc/passwd", system, false},
      {"javascript:alert(1)", system, false},
      {"ftp://example.com/", system, false},
      {"https://example.com/", in_app, true},
      {"http://localhost:1420/", in_app, true},
      {"http://example.com/", in_app, false},
      {"https://example.com/", std::optional<std::string>("/usr/bin/xterm"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " with " + c.with.value_or("(system)"));
    EXPECT_EQ(opener_allows(granted->scopes, c.url, c.with), c.allowed);
  }
}


// What the opener hands to the system's handler: the reader's serialisation of a web, mail or
// phone address; a control character anywhere (which the reader would drop silently, and a
// handler might split on) or any other scheme is refused.
TEST(Opener, OpensOnlyTheParsedFormOfWebMailAndPhoneAddresses) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, so that the NUL row can hold a zero byte. Its explicit
    // length of 22 is the 20 characters of the address, the NUL and the "x"; without it the string
    // would end before the NUL and the row would test an ordinary address.
    std::string url;
    std::string opened;  // empty: refused
  };
  // In the first row the host is lowered, 443 is dropped as the default port of https, "/a/../b"
  // collapses to "/b", and query and fragment stay. DEL (0x7f) and the C1 control, U+0085 in two
  // UTF-8 bytes, lie outside the range below 0x20, so a check of that range alone would miss them.
  // Port 99999 is above the limit of 65535.
  const Case cases[] = {
      {"https", "https://Example.COM:443/a/../b?q#f", "https://example.com/b?q#f"},
      {"http", "http://example.com", "http://example.com/"},
      {"mailto", "mailto:a@example.com", "mailto:a@example.com"},
      {"tel", "tel:+123", "tel:+123"},
      {"a line break inside", "http://x\nfile:///etc/passwd", ""},
      {"a carriage return inside", "https://example.com/\r\nX: y", ""},
      {"a tab inside", "https://exa\tmple.com/", ""},
      {"a leading control", std::string("\x01https://example.com/"), ""},
      {"a trailing line break", "https://example.com/\n", ""},
      {"NUL", std::string("https://example.com/\0x", 22), ""},
      {"DEL", "https://example.com/\x7f", ""},
      {"a C1 control", "https://example.com/\xc2\x85", ""},
      {"file", "file:///etc/passwd", ""},
      {"javascript", "javascript:alert(1)", ""},
      {"ftp", "ftp://example.com/", ""},
      {"no scheme", "example.com", ""},
      {"no host", "https://", ""},
      {"a bad port", "https://example.com:99999/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = address_to_open(c.url);
    if (c.opened.empty()) {
      ASSERT_FALSE(opened.ok()) << *opened;
      EXPECT_TRUE(opened.error().starts_with("Not allowed to open url: ")) << opened.error();
      // The message must stay on one line even when the refused address has a line break in it.
      EXPECT_EQ(opened.error().find('\n'), std::string::npos);
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(*opened, c.opened);
    }
  }
}

}  // namespace
}  // namespace palv::fw
