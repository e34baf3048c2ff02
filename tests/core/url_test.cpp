/*
 * Checks URL parsing through its results: the serialised href, the kind of error for refused
 * input, the single components, and equality. Parsing returns either a URL or an error, so the
 * tests look at ok() before they read one or the other. Much depends on the scheme: http, https,
 * ws, wss, ftp and file get a lower-cased host, while a scheme such as foo keeps its host as
 * written.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace palv {
namespace {

TEST(Url, ParseAndSerialise) {
  struct Case {
    std::string input;
    // A port equal to the scheme's default disappears: 443 for https and wss, 80 for http and ws,
    // 21 for ftp. The number is compared, not its spelling, so 0443 goes as well, while ws with
    // 443 keeps its port.
    std::string href;
  };
  // In an IPv4 host the last number fills the bytes that are left: 0x7f.1 is 127 and then 1 over
  // three bytes, and 2130706433 is 0x7F000001, both 127.0.0.1. A leading 0 means octal, so 0177 is
  // 127. In IPv6 the longest run of zeros becomes "::", the first one on a tie: 1:0:0:2:0:0:0:3
  // shortens its run of three, 2001:db8:0:0:1:0:0:1 the first of its two pairs. For files, a drive
  // letter survives "..".
  const Case cases[] = {
      // Relay and site origins as they are configured and compared.
      {"https://relay.example.com", "https://relay.example.com/"},
      {"HTTPS://Relay.Example.COM:443", "https://relay.example.com/"},
      {"https://relay.example.com:8443/", "https://relay.example.com:8443/"},
      {"http://localhost:3000/", "http://localhost:3000/"},
      {"http://localhost:80", "http://localhost/"},
      {"https://h:0443", "https://h/"},
      {"https://h:", "https://h/"},
      {"wss://h:443/x", "wss://h/x"},
      {"ws://h:80", "ws://h/"},
      {"ws://h:443", "ws://h:443/"},
      {"ftp://h:21", "ftp://h/"},
      {"  https://a/ \t\n", "https://a/"},
      {"ht\ttps://a\n.b/", "https://a.b/"},
      {"https:relay.example.com", "https://relay.example.com/"},
      {"https:///relay.example.com", "https://relay.example.com/"},
      {"https:\\\\a\\b\\c", "https://a/b/c"},
      {"https://a.example./", "https://a.example./"},
      // IP hosts.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433", "http://127.0.0.1/"},
      {"http://0177.0.0.1", "http://127.0.0.1/"},
      {"http://127.1.", "http://127.0.0.1/"},
      {"http://1.0x", "http://1.0.0.0/"},
      {"http://[::1]:3000", "http://[::1]:3000/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
      {"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
      // International names become ASCII.
      {"https://B\xC3\xBC"
       "cher.example",
       "https://xn--bcher-kva.example/"},
      {"https://%41.example", "https://a.example/"},
      // An ASCII host is only lower-cased, "xn--" labels that are no valid Punycode included.
      {"https://xn--/", "https://xn--/"},
      {"file://xn--/p", "file://xn--/p"},
      {"http://a.b.c.xn--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"http://a.b.c.Xn--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"http://a.b.c.XN--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"http://10.0.0.xn--pokxncvks", "http://10.0.0.xn--pokxncvks/"},
      {"http://10.0.0.xN--pokxncvks", "http://10.0.0.xn--pokxncvks/"},
      {"http://10.0.0.XN--pokxncvks", "http://10.0.0.xn--pokxncvks/"},
      // Paths, queries and fragments.
      {"https://a/b/../c/./d", "https://a/c/d"},
      {"https://a/b/%2E%2e/c", "https://a/c"},
      {"https://a/b/..", "https://a/"},
      {"https://a/..", "https://a/"},
      {"https://a/b/.", "https://a/b/"},
      {"https://a//b", "https://a//b"},
      {"https://a/ b?c d#e f", "https://a/%20b?c%20d#e%20f"},
      {"https://a/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://a/%C3%A9?%C3%A9#%C3%A9"},
      {"https://a/{x}^`", "https://a/%7Bx%7D%5E%60"},
      {"https://a/?'", "https://a/?%27"},
      {"https://a/%zz", "https://a/%zz"},
      {"https://a?x", "https://a/?x"},
      {"https://a#", "https://a/#"},
      {"https://a/?#", "https://a/?#"},
      // Credentials.
      {"https://user:pa ss@h/", "https://user:pa%20ss@h/"},
      {"https://user@h", "https://user@h/"},
      {"https://:@h", "https://h/"},
      {"https://a@b@h", "https://a%40b@h/"},
      // Other schemes keep host case and opaque paths.
      {"foo://Host/A/../B", "foo://Host/B"},
      {"foo://", "foo://"},
      {"foo://h/?'", "foo://h/?'"},
      {"foo:/a/./b", "foo:/a/b"},
      {"foo:/.//a", "foo:/.//a"},
      {"mailto:User@Example.com", "mailto:User@Example.com"},
      {"localhost:3000", "localhost:3000"},
      {"urn:a b", "urn:a b"},
      // A space just before the query or fragment of an opaque path is encoded; others stay.
      {"sc:space ?query", "sc:space%20?query"},
      {"sc:space  #fragment", "sc:space %20#fragment"},
      {"data:space    ?query", "data:space   %20?query"},
      {"sc:a b ?q#f", "sc:a b%20?q#f"},
      {"urn:a  #", "urn:a %20#"},
      {"x:\x01\xC3\xA9", "x:%01%C3%A9"},
      // Files.
      {"file:///C:/x", "file:///C:/x"},
      {"file://C|/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/etc/../x", "file:///x"},
      {"file:///C:/..", "file:///C:/"},
      {"file://Server/share", "file://server/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    // An ASSERT leaves the whole test, so the rows after a failed parse do not run; going on would
    // read a value that is not there.
    ASSERT_TRUE(url.ok()) << url_error_text(url.error());
    EXPECT_EQ(url->href(), c.href);
    // The serialisation is a fixed point.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(Url, ParseErrors) {
  struct Case {
    std::string input;
    UrlError error;
  };
  // "https" has no colon and so no scheme, while "https:" has one and lacks the host. 65536 and
  // 4294967296 are each one past the largest port and the largest IPv4 number, and the
  // twenty-digit port must not wrap round into range. A host whose last label is a number is read
  // as IPv4, so a.09 is refused as an address and not taken as a name. The last row puts a
  // zero-width joiner, U+200D, between two letters.
  const Case cases[] = {
      {"", UrlError::missing_scheme},
      {"relay.example.com", UrlError::missing_scheme},
      {"/relay", UrlError::missing_scheme},
      {"1http://a", UrlError::missing_scheme},
      {"https", UrlError::missing_scheme},
      {"https://", UrlError::empty_host},
      {"https:", UrlError::empty_host},
      {"https://user@", UrlError::empty_host},
      {"https://user@/x", UrlError::empty_host},
      {"https://:80", UrlError::empty_host},
      {"https://exa mple.com", UrlError::invalid_domain_character},
      {"https://a%20b", UrlError::invalid_domain_character},
      {"https://a<b", UrlError::invalid_domain_character},
      {"https://a%b", UrlError::invalid_domain_character},
      {"foo://a b/", UrlError::invalid_domain_character},
      {"https://h:65536", UrlError::invalid_port},
      {"https://h:99999999999999999999", UrlError::invalid_port},
      {"https://h:8a", UrlError::invalid_port},
      {"https://h:-1", UrlError::invalid_port},
      {"http://127.0.0.256", UrlError::invalid_ipv4},
      {"http://1.2.3.4.5", UrlError::invalid_ipv4},
      {"http://0xg.1", UrlError::invalid_ipv4},
      {"http://4294967296", UrlError::invalid_ipv4},
      {"http://a.09", UrlError::invalid_ipv4},
      {"http://[1::", UrlError::invalid_ipv6},
      {"http://[:1]", UrlError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:8:9]", UrlError::invalid_ipv6},
      {"http://[1::2::3]", UrlError::invalid_ipv6},
      {"http://[::1.2.3.256]", UrlError::invalid_ipv6},
      {"http://[g::1]", UrlError::invalid_ipv6},
      {"https://a\xE2\x80\x8D"
       "b.example",
       UrlError::invalid_domain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    // The message is built only when the check fails, that is when there is a URL, so reading
    // href() here is valid.
    ASSERT_FALSE(url.ok()) << url->href();
    EXPECT_EQ(url.error(), c.error) << url_error_text(url.error());
  }
}

TEST(Url, Components) {
  // Scheme and host are normalised, but the user name and password keep their case.
  auto url = Url::parse("HTTP://User:Pw@[::1]:3000/a/b?q=1#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  // The brackets belong to the host, so callers can join host and port without looking at the kind
  // of address.
  EXPECT_EQ(url->host(), std::optional<std::string>("[::1]"));
  EXPECT_EQ(url->port(), std::optional<std::uint16_t>(3000));
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), std::optional<std::string>("q=1"));
  EXPECT_EQ(url->fragment(), std::optional<std::string>("frag"));

  // What an origin check looks at: path "/" and neither query nor fragment.
  auto origin = Url::parse("https://Relay.Example.com:443");
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(origin->path(), "/");
  EXPECT_FALSE(origin->query().has_value());
  EXPECT_FALSE(origin->fragment().has_value());
  // A default port reads as absent even when it was written out, so code that needs the number has
  // to derive it from the scheme.
  EXPECT_FALSE(origin->port().has_value());
  EXPECT_TRUE(origin->username().empty());

  auto opaque = Url::parse("mailto:x@y");
  ASSERT_TRUE(opaque.ok());
  EXPECT_FALSE(opaque->is_special());
  // An opaque path has no host at all, in contrast to the file URL below, whose host is present
  // and empty.
  EXPECT_FALSE(opaque->host().has_value());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->path(), "x@y");

  auto file = Url::parse("file:///tmp/x");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->host(), std::optional<std::string>(""));
}

TEST(Url, EqualityIsBySerialisation) {
  // Text that does not parse equals nothing, itself included. Rows that expect false therefore
  // need inputs that parse, or they would pass for the wrong reason.
  const auto same = [](std::string_view a, std::string_view b) {
    auto x = Url::parse(a);
    auto y = Url::parse(b);
    return x.ok() && y.ok() && *x == *y;
  };
  EXPECT_TRUE(same("https://Relay.Example.com", "https://relay.example.com/"));
  EXPECT_TRUE(same("https://relay.example.com:443/", "https://relay.example.com"));
  // A trailing slash is part of the path, and equality does not smooth it over.
  EXPECT_FALSE(same("https://relay.example.com/a", "https://relay.example.com/a/"));
  EXPECT_FALSE(same("https://relay.example.com", "http://relay.example.com"));
  EXPECT_FALSE(same("foo://Host", "foo://host"));
}

}  // namespace
}  // namespace palv
