/*
 * Builds one-line shell scripts as text and turns what they print back into values and user
 * messages; nothing here runs a script. Each builder checks the values it pastes in and returns an
 * error before assembling anything. Scripts and readers agree through marker lines such as
 * GW_VERSION: or GW_ERR:, so a marker changed on one side must change on the other. The readers
 * split raw bytes with output_lines, then look markers up with marker_value or has_bare_marker.
 */
#include "hosts/scripts.hpp"

#include <initializer_list>

#include "core/text.hpp"

namespace palv::hosts {
namespace {

// The shell runs what follows ";" whatever the item before it returned, so an item whose failure
// must end the script carries its own `|| { ...; exit 1; }`.
std::string join_items(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "; ";
    out += item;
  }
  return out;
}

// Explicit ranges keep the answer independent of the locale, and each byte of a non-ASCII UTF-8
// character is refused.
bool is_safe_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/':
    case '.':
    case '_':
    case '-':
    case '+':
    case ':':
    case '@':
    case '%':
    case '~':
    case '=':
    case ',':
      return true;
    default:
      return false;
  }
}

// These characters need no quoting, so a digest that passes is not checked with
// is_safe_script_value as well.
bool is_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_safe_script_value(std::string_view value) {
  constexpr std::string_view home = "$HOME";
  // The size test comes first so that a bare "$HOME" never indexes past its end. "$HOME/bin" is
  // reduced to "/bin" and passes; "$HOMER" keeps its "$", which is_safe_char refuses. An empty
  // value passes.
  if (value.starts_with(home) && (value.size() == home.size() || value[home.size()] == '/')) {
    value.remove_prefix(home.size());
  }
  for (char c : value) {
    if (!is_safe_char(c)) return false;
  }
  return true;
}

HostError unsafe_script_value_error(std::string_view what, std::string_view value) {
  // The value itself is not repeated: it may hold control characters or be very long.
  (void)value;
  return host_error("refusing to run a script inside WSL: " + std::string(what) +
                    " holds characters that are not safe in a shell script");
}

Result<std::string, HostError> probe_script(std::string_view data_dir) {
  if (!is_safe_script_value(data_dir))
    return Err{unsafe_script_value_error("the gateway data directory", data_dir)};
  const std::string d(data_dir);
  // The gw under the data directory is preferred, and it alone is tested for a live daemon; a gw
  // found on PATH supplies just a version. `|| true` keeps a daemon that does not answer from
  // making the script exit non-zero.
  return join_items({
      "echo GW_UNAME:$(uname -sm)",
      "GW_ABS=\"" + d + "/bin/gw\"",
      "if [ -x \"$GW_ABS\" ]; then echo GW_VERSION:$(\"$GW_ABS\" --version 2>/dev/null || echo "
      "none); "
      "GW_DATA_DIR=\"" +
          d +
          "\" \"$GW_ABS\" pipe </dev/null >/dev/null 2>&1 && echo GW_LIVE:yes || true; "
          "else echo GW_VERSION:$(gw --version 2>/dev/null || echo none); fi",
  });
}

std::vector<std::string> output_lines(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // A last piece without "\n" is kept whole, including a "\r" at its end; the marker readers
      // trim what they compare or return.
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t line_end = end;
    // On an empty line line_end equals start, and looking one byte back would read the previous
    // line's "\n" or, at the start of the text, before the string.
    if (line_end > start && text[line_end - 1] == '\r') --line_end;
    lines.push_back(text.substr(start, line_end - start));
    start = end + 1;
  }
  return lines;
}

// The marker must stand at the very start of the untrimmed line. A marker with nothing after it
// gives an empty string, not none, and later lines with the same marker are ignored. The result is
// a copy, so `lines` may be a temporary.
std::optional<std::string> marker_value(const std::vector<std::string>& lines,
                                        std::string_view marker) {
  for (const auto& line : lines) {
    if (line.starts_with(marker))
      return std::string(trim_white_space(std::string_view(line).substr(marker.size())));
  }
  return std::nullopt;
}

bool has_bare_marker(const std::vector<std::string>& lines, std::string_view marker) {
  for (const auto& line : lines) {
    if (trim_white_space(line) == marker) return true;
  }
  return false;
}

HostProbe parse_probe_output(std::string_view stdout_bytes) {
  const auto lines = output_lines(stdout_bytes);
  HostProbe probe;
  probe.reachable = true;
  if (auto uname = marker_value(lines, "GW_UNAME:"); uname && !uname->empty())
    probe.uname_sm = std::move(uname);
  if (auto version = marker_value(lines, "GW_VERSION:");
      version && !version->empty() && *version != "none") {
    // `rest` views the string inside `version`, so it is copied out before that goes out of scope.
    // "gw 1.4.0+abc" becomes "1.4.0+abc": the "+" part stays, unlike in normalize_gw_version.
    std::string_view rest = *version;
    while (rest.starts_with("gw ")) rest.remove_prefix(3);
    probe.gw_version = std::string(rest);
  }
  probe.gw_live = has_bare_marker(lines, "GW_LIVE:yes");
  return probe;
}

Result<std::string, HostError> install_script(std::string_view bin_dir, std::string_view url,
                                              std::string_view digest,
                                              std::string_view archive_name) {
  if (!is_safe_script_value(bin_dir))
    return Err{unsafe_script_value_error("the binary directory", bin_dir)};
  if (!is_safe_script_value(url)) return Err{unsafe_script_value_error("the release URL", url)};
  if (!is_hex_digest(digest)) return Err{unsafe_script_value_error("the release digest", digest)};
  // The name goes in the middle of a path, after "$GW_TMP/", where the leading "$HOME" that
  // is_safe_script_value allows would expand to a wrong path.
  if (!is_safe_script_value(archive_name) || archive_name.find('$') != std::string_view::npos) {
    return Err{unsafe_script_value_error("the archive name", archive_name)};
  }
  const std::string b(bin_dir), u(url), d(digest), a(archive_name);
  // The order matters. The digest is compared before the archive is unpacked or its gw is run;
  // `${GW_GOT%% *}` cuts the tool's "digest  file" line at the first blank. The new binary is
  // tried in the temp directory and again as gw.new beside the target, so the installed gw stays
  // in place until the final mv. The old gw.prev is removed first, so a first install leaves no
  // stale backup for rollback_script to restore.
  return join_items({
      "GW_DIR=\"" + b + "\"",
      "GW_URL=\"" + u + "\"",
      "GW_WANT=\"" + d + "\"",
      "GW_TMP=$(mktemp -d \"${TMPDIR:-/tmp}/gw-install.XXXXXX\") || { echo GW_ERR:tmpdir; exit 1; "
      "}",
      "trap 'rm -rf \"$GW_TMP\"' EXIT",
      "if command -v curl >/dev/null 2>&1; then gw_get() { curl --proto '=https' --tlsv1.2 -fsSL "
      "--max-time 240 "
      "-o \"$2\" \"$1\"; }; elif command -v wget >/dev/null 2>&1; then gw_get() { wget -q "
      "--timeout=30 -O \"$2\" "
      "\"$1\"; }; else echo GW_ERR:downloader; exit 1; fi",
      "gw_get \"$GW_URL\" \"$GW_TMP/gw.tar.xz\" || { echo GW_ERR:download; exit 1; }",
      "if command -v sha256sum >/dev/null 2>&1; then GW_GOT=$(sha256sum \"$GW_TMP/gw.tar.xz\"); "
      "elif command -v "
      "shasum >/dev/null 2>&1; then GW_GOT=$(shasum -a 256 \"$GW_TMP/gw.tar.xz\"); else echo "
      "GW_ERR:sha_tool; "
      "exit 1; fi",
      "[ \"${GW_GOT%% *}\" = \"$GW_WANT\" ] || { echo GW_ERR:checksum; exit 1; }",
      "tar -xJf \"$GW_TMP/gw.tar.xz\" -C \"$GW_TMP\" || { echo GW_ERR:unpack; exit 1; }",
      "GW_NEW=\"$GW_TMP/" + a + "/gw\"",
      "chmod +x \"$GW_NEW\" && \"$GW_NEW\" --version >/dev/null || { echo GW_ERR:run; exit 1; }",
      "mkdir -p \"$GW_DIR\" && cp \"$GW_NEW\" \"$GW_DIR/gw.new\" && chmod +x \"$GW_DIR/gw.new\" && "
      "\"$GW_DIR/gw.new\" --version >/dev/null || { rm -f \"$GW_DIR/gw.new\"; echo GW_ERR:place; "
      "exit 1; }",
      "rm -f \"$GW_DIR/gw.prev\"",
      "if [ -e \"$GW_DIR/gw\" ]; then cp -p \"$GW_DIR/gw\" \"$GW_DIR/gw.prev\" || { echo "
      "GW_ERR:place; exit 1; }; fi",
      "mv -f \"$GW_DIR/gw.new\" \"$GW_DIR/gw\" || { echo GW_ERR:place; exit 1; }",
  });
}

std::optional<std::string> install_error_message(std::string_view stdout_bytes,
                                                 std::string_view stderr_bytes,
                                                 const InstallMessageValues& v) {
  const auto code = marker_value(output_lines(stdout_bytes), "GW_ERR:");
  if (!code) return std::nullopt;
  const std::string& host = v.host;
  std::string message;
  if (*code == "downloader") {
    message = host + " has neither `curl` nor `wget` to download gw with";
  } else if (*code == "download") {
    message = host + " could not download " + v.url + " \u2014 check that the v" + v.version +
              " release exists and that " + host + " can reach it";
  } else if (*code == "sha_tool") {
    message = host + " has neither `sha256sum` nor `shasum` to verify the download with";
  } else if (*code == "checksum") {
    message = "the gw archive " + host + " downloaded from " + v.url +
              " is not the one this app verified (checksum mismatch)";
  } else if (*code == "unpack") {
    message = host + " could not unpack the gw archive (`tar -xJf` needs xz installed)";
  } else if (*code == "run") {
    message = "the " + v.target + " gw binary does not run on " + host + " (`" + v.uname + "`)";
  } else if (*code == "place") {
    message = host + " could not write gw into " + v.bin_dir;
  } else {
    // Reached for "tmpdir" and for every code not named above, so a new GW_ERR code in
    // install_script needs its own branch.
    message = host + " could not create a temp dir to download gw into";
  }
  const auto err_lines = output_lines(stderr_bytes);
  // Walks backwards past blank lines: "a\n b \n\n" on standard error appends ": b".
  for (auto it = err_lines.rbegin(); it != err_lines.rend(); ++it) {
    const std::string_view trimmed = trim_white_space(*it);
    if (!trimmed.empty()) {
      message += ": ";
      message += trimmed;
      break;
    }
  }
  return message;
}

Result<std::string, HostError> rollback_script(std::string_view gw_path) {
  if (!is_safe_script_value(gw_path)) return Err{unsafe_script_value_error("the gw path", gw_path)};
  // A missing backup is a normal outcome with exit status 0. The mv uses the backup up, so a
  // second rollback prints "none"; a failed mv prints no marker and leaves a non-zero status.
  return join_items({
      "GW=\"" + std::string(gw_path) + "\"",
      "[ -e \"$GW.prev\" ] || { echo GW_ROLLBACK:none; exit 0; }",
      "mv -f \"$GW.prev\" \"$GW\" && echo GW_ROLLBACK:restored",
  });
}

bool rollback_restored(std::string_view stdout_bytes) {
  return has_bare_marker(output_lines(stdout_bytes), "GW_ROLLBACK:restored");
}

// " gw 1.4.0+abc" becomes "1.4.0". Without a "+", find returns npos and substr keeps the whole
// text.
std::string normalize_gw_version(std::string_view version) {
  std::string_view text = trim_white_space(version);
  if (text.size() >= 3 && text.starts_with("gw ")) text = trim_white_space(text.substr(3));
  return std::string(text.substr(0, text.find('+')));
}

}  // namespace palv::hosts
