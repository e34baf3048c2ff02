/*
 * Turns raw text into a Url: its separate parts plus the normalised text in href_. The text is
 * repaired to valid UTF-8 and trimmed, then walked byte by byte by a state machine whose states
 * collect pieces in one shared buffer. Credentials, path, query and fragment are percent-encoded
 * as they are stored, while a host goes through parse_host, which settles on an IPv6 address, an
 * opaque host, an IPv4 address or an ASCII domain. The first error ends the parse, so a caller
 * gets a whole Url or a UrlError. The normalised text is assembled from the finished parts at the
 * end. No base URL is taken, so input without a scheme fails.
 */
#include "core/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <vector>

#include "core/text.hpp"

namespace palv {
namespace {

// Host names longer than this are refused before the IDNA conversion sees them.
constexpr std::size_t max_host_bytes = 64 * 1024;

// These take an int so that the readers' end marker, -1, can be passed straight in and matches no
// class.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Precondition: is_hex(c). Another character gives a meaningless number, not an error.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// ASCII letters only, independent of the locale, so the bytes of a UTF-8 sequence pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets, each a superset of the one before it.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Unlike the fragment set, this one leaves the backquote as it is.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// Works on single bytes, so a multi-byte character becomes several escapes: the bytes C3 A9 give
// "%C3%A9". "%" is in none of the sets above, which keeps escapes already in the input from being
// encoded twice.
void append_encoded(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// "%" is not listed, so an opaque host may keep its escapes; the domain check below adds it.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Meant for a host that has been percent-decoded once. A "%" still there came from a double escape
// such as "%2541", and is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// -1 stands for "no default" and can equal no parsed port, so a port on such a scheme is kept.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Accepts both "C:" and "C|"; the path state rewrites the second form to the first when it stores
// the segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}
// Dots may be written as escapes in either case. Path segments are not decoded, so "%2E" has to be
// recognised here or it would escape the dot-segment handling.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix). Values
// are saturated well above 2^32, which is all the range checks need.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is no number, which makes "1..2" fail as an address.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // With the prefix gone nothing may be left: "0x" alone then reads as 0.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    int digit;
    if (radix == 16 && is_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    // Capping at each step keeps the next product below 2^45, so a very long digit string cannot
    // wrap round to a small value that would pass the range checks.
    value =
        std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit),
                                std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a domain must be an IPv4 address; one trailing dot is ignored. Once this says
// yes, parse_host has no way back to treating the text as a name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Tested apart from parse_ipv4_number because "09" is all digits yet no valid octal number:
  // "a.09" counts as ending in a number and is then refused as an address.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last one filling all the bytes that the others leave.
// "192.168.257" has a last part of 257 = 0x0101 for two bytes, and so gives 192.168.1.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers.back();
  // With k parts the last may take 5 - k bytes: one part allows values below 2^32, four parts
  // below 2^8.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  // Part i is byte i from the top, so it is shifted by 24, 16 or 8 bits.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. piece is the next slot to fill and compress the slot just
// after "::", or -1 while none was seen. Pieces are stored from the left as they come, and those
// after "::" are moved to the right end afterwards.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" uses up a slot itself, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // All eight slots are filled and text is left over; this also keeps the writes below inside
    // the array.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so go back and read them again
      // as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero is refused: "01" could be taken for octal.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece, the first ending up in the high byte: "1.2" becomes
        // 0x0102. piece therefore moves on after the second and the fourth number.
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" must be followed by something, so "1:" is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first. For "1::8", slots 0 and 2 are
    // filled, compress is 2 and piece is 3, so one swap takes the 8 from slot 2 to slot 7 and
    // leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  // Starting at 1 means that a single zero piece is not compressed, and the strict comparison
  // below keeps the first of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t v = address[static_cast<std::size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After a written piece its ":" is already there, so one more completes the "::"; a run at
      // the very start has to write both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so a zero piece is written as "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(digits[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Decodes once, left to right; a "%" without two hex digits after it stays as it is. The result
// may hold any bytes, so the caller has to repair it to UTF-8 before use.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Opened on first use and shared from then on, never closed. A failed opening is remembered as
// well: null comes back for the rest of the process, and non-ASCII domains are then refused.
const UIDNA* uts46() {
  // The options the URL Standard asks of UTS #46: non-transitional, bidi and joiner checks,
  // no STD3 rules; hyphen and DNS length checks are filtered out below.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// An ASCII domain is only lower-cased, "xn--" labels included, even those that are no valid
// Punycode ("xn--", "xn--pokxncvks"): the standard no longer lets IDNA refuse an ASCII domain.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(domain);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > max_host_bytes) return std::nullopt;
  // A result that does not fit makes ICU report a failure status, which is refused below, so no
  // shortened name gets through.
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t len =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // These length and hyphen findings are tolerated; any other error bit refuses the domain.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A name can map to nothing at all, for example one made of soft hyphens, and an empty result is
  // no host.
  if ((info.errors & ~ignored) != 0 || len <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Brackets mean IPv6 for every scheme. Otherwise `special` decides: a special scheme's host is
// decoded, mapped to ASCII and perhaps read as IPv4, while another scheme's host is only checked
// and escaped, keeping its case and its escapes.
Result<std::string, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Err(UrlError::invalid_ipv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Err(UrlError::invalid_ipv6);
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (!special) {
    std::string out;
    for (const char ch : input) {
      const auto c = static_cast<unsigned char>(ch);
      if (is_forbidden_host_code_point(c)) return Err(UrlError::invalid_domain_character);
      append_encoded(out, c, in_c0_control_set);
    }
    return out;
  }
  // Decoding comes before the checks, so that an escape cannot hide a delimiter: "a%2Fb" becomes
  // "a/b" and is refused for its slash.
  const std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return Err(UrlError::invalid_domain);
  for (const char ch : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return Err(UrlError::invalid_domain_character);
    }
  }
  // Runs on the mapped name, so digits that IDNA turns into ASCII ones are recognised too.
  if (ends_in_a_number(*ascii)) {
    const auto v4 = parse_ipv4(*ascii);
    if (!v4) return Err(UrlError::invalid_ipv4);
    return serialize_ipv4(*v4);
  }
  return std::move(*ascii);
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

// Fills in the parts of the Url directly; Url::parse only forwards to it.
class UrlParser {
 public:
  static Result<Url, UrlError> run(std::string_view raw);
};

std::string_view url_error_text(UrlError error) noexcept {
  switch (error) {
    case UrlError::missing_scheme:
      return "relative URL without a base";
    case UrlError::empty_host:
      return "empty host";
    case UrlError::invalid_domain_character:
      return "invalid domain character";
    case UrlError::invalid_domain:
      return "invalid international domain name";
    case UrlError::invalid_ipv4:
      return "invalid IPv4 address";
    case UrlError::invalid_ipv6:
      return "invalid IPv6 address";
    case UrlError::invalid_port:
      return "invalid port number";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default.
  return "invalid URL";
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

Result<Url, UrlError> Url::parse(std::string_view input) { return UrlParser::run(input); }

Result<Url, UrlError> UrlParser::run(std::string_view raw) {
  const std::string repaired = utf8_lossy(raw);
  std::string_view trimmed = repaired;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20)
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20)
    trimmed.remove_suffix(1);
  std::string input;
  input.reserve(trimmed.size());
  // Tabs and line breaks are dropped anywhere in the text, even inside the scheme or host, whereas
  // inner spaces stay for the states to deal with.
  for (const char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  State state = State::scheme_start;
  // Shared by the states from scheme to path. A state that takes its content has to clear it, or
  // the next one would start with leftovers; the drive letter case in file_host hands it on
  // deliberately.
  std::string buffer;
  bool special = false;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::vector<std::string> path;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Signed, like n, because states move it backwards.
  std::ptrdiff_t p = 0;
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : -1;
  };
  auto remaining_starts_with = [&](char c) { return at(p + 1) == c; };
  auto is_file = [&] { return url.scheme_ == "file"; };
  auto shorten_path = [&] {
    if (is_file() && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  };
  // "?" and "#" open an empty query or fragment that the following code points fill.
  auto start_query = [&] {
    url.query_ = std::string();
    state = State::query;
  };
  auto start_fragment = [&] {
    url.fragment_ = std::string();
    state = State::fragment;
  };
  // The buffer, parsed as a host, becomes the URL's host.
  auto take_host = [&]() -> Result<void, UrlError> {
    auto host = parse_host(buffer, special);
    if (!host) return Err(host.error());
    url.host_ = std::move(*host);
    buffer.clear();
    return {};
  };

  // Each round handles one byte and then steps forward. A state that wants its successor to see
  // the same byte does --p first. The position n is a round of its own with c == -1, in which
  // states finish what they have collected.
  for (;;) {
    const int c = at(p);
    const bool ends_authority =
        c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::scheme_start:
        if (!is_alpha(c)) return Err(UrlError::missing_scheme);
        buffer.push_back(lower(static_cast<char>(c)));
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme_);
          if (is_file()) {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            // Steps over the slash just seen, so the next state looks at the byte after it.
            ++p;
          } else {
            url.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          return Err(UrlError::missing_scheme);
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turned out to be part of the credentials. "a@b@h" first stores "a",
          // then appends "%40b", so the user name is "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char ch : buffer) {
            // Only the first ":" separates name and password; later ones are encoded into the
            // password: "a:b:c@" gives "a" and "b%3Ac".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_,
                           static_cast<unsigned char>(ch), in_userinfo_set);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return Err(UrlError::empty_host);
          // What was collected since the last "@" is host and port, not credentials. Go back to
          // its first byte and read it again; the extra 1 offsets the ++p at the end of the round.
          // This works because the buffer holds exactly the input bytes here.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to the IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Err(UrlError::empty_host);
          if (auto taken = take_host(); !taken) return Err(taken.error());
          state = State::port;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return Err(UrlError::empty_host);
          if (auto taken = take_host(); !taken) return Err(taken.error());
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (const char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so a long number cannot overflow; leading zeros do no
              // harm.
              if (value > 65535) return Err(UrlError::invalid_port);
            }
            if (static_cast<int>(value) == default_port(url.scheme_)) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return Err(UrlError::invalid_port);
        }
        break;

      case State::file:
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host; the
            // buffer carries on into the path state.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_ = std::string();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return Err(host.error());
            // parse_host has lower-cased the name, so "LOCALHOST" is dropped here too.
            url.host_ = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != -1) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == -1 || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment at the end leaves a trailing slash: "/a/b/.." removes "b" and adds an
            // empty segment, giving "/a/". If a slash follows, the next segment provides that
            // itself.
            if (!slash) path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) path.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive letter; storing it as "C:" is
            // what lets shorten_path recognise it.
            if (is_file() && path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
          // A space just before the query or fragment is encoded, so that the path keeps it
          // (and the serialisation reads back the same) when those are taken away.
          url.path_ += "%20";
        } else if (c != -1) {
          append_encoded(url.path_, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::query:
        if (c == '#') {
          start_fragment();
        } else if (c != -1) {
          // An apostrophe becomes "%27" for special schemes and stays as it is for the others.
          append_encoded(*url.query_, static_cast<unsigned char>(c),
                         special ? in_special_query_set : in_query_set);
        }
        break;

      case State::fragment:
        if (c != -1) append_encoded(*url.fragment_, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    // Tested after the switch, so a state that stepped back at the end gets another round with its
    // successor.
    if (p >= n) break;
    ++p;
  }

  // An opaque path was written to path_ during the loop and has no segments to join.
  if (!url.opaque_path_) {
    for (const auto& segment : path) {
      url.path_.push_back('/');
      url.path_ += segment;
    }
  }
  std::string& href = url.href_;
  href = url.scheme_;
  href.push_back(':');
  // An empty host still writes "//"; only an absent one leaves it out.
  if (url.host_) {
    href += "//";
    if (!url.username_.empty() || !url.password_.empty()) {
      href += url.username_;
      if (!url.password_.empty()) {
        href.push_back(':');
        href += url.password_;
      }
      href.push_back('@');
    }
    href += *url.host_;
    if (url.port_) {
      href.push_back(':');
      href += std::to_string(*url.port_);
    }
  } else if (!url.opaque_path_ && path.size() > 1 && path[0].empty()) {
    // Without a host, a path that begins with an empty segment would start with "//" and be read
    // back as a host. The "/." keeps them apart and vanishes again on parsing, as in "foo:/.//b".
    href += "/.";
  }
  href += url.path_;
  if (url.query_) {
    href.push_back('?');
    href += *url.query_;
  }
  if (url.fragment_) {
    href.push_back('#');
    href += *url.fragment_;
  }
  return url;
}

}  // namespace palv
