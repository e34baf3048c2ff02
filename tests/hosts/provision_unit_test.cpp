// Pure parts of provisioning: output decoding and error texts, release targets, versions,
// the scripts and their markers, the refusal of unsafe script values, the host list, and the
// SSH host file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "hosts/host_error.hpp"
#include "hosts/hosts.hpp"
#include "hosts/release.hpp"
#include "hosts/scripts.hpp"
#include "hosts/service.hpp"
#include "hosts/ssh_hosts.hpp"
#include "core/wsl.hpp"
#include "hosts/wsl_runner.hpp"

namespace palv::hosts {
namespace {

using namespace std::string_literals;

// Puts a zero byte after each character, which is UTF-16LE only for ASCII input: "Ru" becomes the
// four bytes R, 0, u, 0.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The count of zero bytes decides the encoding. One zero in one byte stays UTF-8, but one in the
// three bytes of "A\0B" selects UTF-16LE, where the unpaired B is dropped. In the eight-byte case
// two zeros are enough: the pairs give 0x61, 0x62, then c (0x63) and d (0x64) join as 0x6463, and
// e and f as 0x6665.
TEST(DecodeWslOutput, PicksUtf16OrUtf8) {
  struct Case {
    const char* name;
    // Inputs with zero bytes need the `s` suffix, since a plain literal would end at the first
    // zero. Literals such as "\xff\xfe" "A\0" are split because a hex escape takes in every hex
    // digit that follows, so the A would become part of it.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"one zero byte is UTF-8", "\0"s, "\0"s},
      {"A NUL B: odd last byte dropped", "A\0B"s, "A"},
      {"eight bytes, two zeros", "a\0b\0cdef"s, "ab\u6463\u6665"},
      {"accented UTF-8", "caf\xc3\xa9", "caf\u00e9"},
      {"byte-order mark kept",
       "\xff\xfe"
       "A\0"s,
       "\ufeffA"},
      {"unpaired surrogate",
       "\x00\xd8"
       "A\0"s,
       "\ufffdA"},
      {"invalid UTF-8 replaced", "a\xffz", "a\ufffdz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_wsl_output(c.bytes), c.text);
  }
}

TEST(DescribeWslError, NotInstalledOrTrimmedText) {
  const std::string not_installed(wsl_not_installed_text);
  // Pins the length in bytes, so an accidental edit of the shared text shows up here even though
  // the cases below compare against the same constant.
  EXPECT_EQ(not_installed.size(), 188u);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"capitals, UTF-8", "Run WSL --INSTALL first", not_installed},
      {"capitals, UTF-16LE", utf16("Run WSL --INSTALL first"), not_installed},
      {"no installed distributions", "This has No Installed Distributions.\r\n", not_installed},
      {"blanks trimmed", "  boom\n", "wsl.exe failed: boom"},
      {"empty", "", "wsl.exe failed: "},
  };
  // The UTF-16LE row matches only if the bytes are decoded before the search, and the capitals
  // only if the search ignores case. Anything else is trimmed and put after a fixed prefix, which
  // stays even when the output is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostError e = describe_wsl_error(c.bytes);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.needs_interactive);
  }
}

TEST(WslTexts, TimeoutAndExitStatus) {
  // The limit is shown in whole seconds, rounded down: 1500 ms reads as 1s.
  EXPECT_EQ(wsl_timeout_text(std::chrono::milliseconds(1500)),
            "WSL did not answer within 1s \u2014 run `wsl` once in a terminal to check the distro "
            "starts, then try again");
  EXPECT_EQ(exit_status_text(3), "exit code: 3");
  // A large status such as 0xC0000005 is a Windows NTSTATUS value, recognisable only in
  // hexadecimal; small ones like 3 stay decimal.
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

TEST(UpdateLocalGateway, RefusesBeforeAnyRecordWithoutStartingAnything) {
  // No wsl.exe on PATH: a started child would fail differently.
  const char* old = std::getenv("PATH");
  // Copied before the setenv call, because the pointer from getenv may no longer be valid once the
  // variable changes.
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // The optional gives the coroutine a result type that can be default-constructed, which asio
  // needs because it passes an empty value along with any exception. The nullopt argument is the
  // case of no recorded gateway.
  auto wrapped = []() -> asio::awaitable<std::optional<Result<std::string, std::string>>> {
    co_return co_await self_update_wsl_gateway(std::nullopt);
  };
  auto f = asio::co_spawn(rt.executor(), wrapped(), asio::use_future);
  // Bounds the wait, so a coroutine that hangs fails the test instead of stalling the whole run.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // get() rethrows anything the coroutine threw; the star then takes the Result out of the
  // optional, moving it into r before the temporary goes away.
  auto r = *f.get();
  ::setenv("PATH", saved.c_str(), 1);
  rt.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the gateway inside WSL is not set up yet");
}

// The input is trimmed and must then be exactly two words, matched with case: "linux x86_64" and a
// third word both give no target. The machine names arm64 and aarch64 lead to the same target on
// Linux.
TEST(ReleaseTarget, ForUname) {
  struct Case {
    const char* uname;
    std::optional<std::string> target;
  } cases[] = {
      {"Linux x86_64", "x86_64-unknown-linux-musl"},
      {"  Linux aarch64 \n", "aarch64-unknown-linux-musl"},
      {"Linux arm64", "aarch64-unknown-linux-musl"},
      {"Darwin x86_64", "x86_64-apple-darwin"},
      {"Darwin arm64", "aarch64-apple-darwin"},
      {"linux x86_64", std::nullopt},
      {"Linux armv7l", std::nullopt},
      {"Linux x86_64 extra", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uname);
    EXPECT_EQ(gw_target_for_uname(c.uname), c.target);
  }
}

// Trimming, removal of a leading "gw" and a cut at the plus sign combine: "  gw 0.4.2+build.7 \n"
// becomes "gw 0.4.2+build.7", then "0.4.2". The "gw" goes only when a blank follows it, so "gw"
// alone and "gw0.4.2" are kept. Nothing before the plus sign gives an empty string, not an error.
TEST(NormalizeGwVersion, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  gw 0.4.2+build.7 \n", "0.4.2"},
      {"0.4.2", "0.4.2"},
      {"gw", "gw"},
      {"gw0.4.2", "gw0.4.2"},
      {"+x", ""},
      {"gw  0.4.2", "0.4.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_gw_version(c.in), c.out);
  }
}

// These are the lines that probe_script echoes. Its "none" and a blank version both mean no
// version, and a missing GW_LIVE line means not live. GW_UNAME must start its line, while GW_LIVE
// may have blanks around it. The first GW_UNAME line settles the value even when empty, so a later
// one is not used.
TEST(ParseProbeOutput, Markers) {
  struct Case {
    const char* name;
    std::string out;
    HostProbe probe;
  } cases[] = {
      {"full",
       "GW_UNAME:Linux x86_64\nGW_VERSION:gw 0.4.2\nGW_LIVE:yes\n",
       {true, "Linux x86_64", "0.4.2", true}},
      {"none",
       "GW_UNAME:Linux x86_64\nGW_VERSION:none\n",
       {true, "Linux x86_64", std::nullopt, false}},
      {"gw gw", "GW_VERSION:gw gw 0.4.2\r\n", {true, std::nullopt, "0.4.2", false}},
      {"blank version", "GW_VERSION:   \n", {true, std::nullopt, std::nullopt, false}},
      {"indented uname ignored, live with blanks",
       " GW_UNAME:Linux x86_64\n  GW_LIVE:yes  \n",
       {true, std::nullopt, std::nullopt, true}},
      {"first uname only, even empty",
       "GW_UNAME:\nGW_UNAME:Linux x86_64\n",
       {true, std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_probe_output(c.out), c.probe);
  }
}

// The bin folder keeps its literal $HOME: messages show the path as written, and only the shell
// that runs a script expands it.
const InstallMessageValues values{
    "WSL",          "https://r.example/gw/v0.4.2/gw-daemon-x86_64-unknown-linux-musl.tar.xz",
    "0.4.2",        "x86_64-unknown-linux-musl",
    "Linux x86_64", "$HOME/.local/share/vantrel-gateway/bin"};

// Without a GW_ERR marker there is no message, whatever standard error holds, so the caller has to
// cover that case. An unknown code gets the temp-dir text. With several markers the first one
// counts. For a failed download the last non-blank line of standard error is appended, here "curl:
// (7) two" and not the empty line after it.
TEST(InstallErrorMessage, CodesAndStandardError) {
  const std::string tmp = "WSL could not create a temp dir to download gw into";
  struct Case {
    const char* name;
    std::string out, err;
    std::optional<std::string> message;
  } cases[] = {
      {"no marker", "hello\n", "boom\n", std::nullopt},
      {"tmpdir", "GW_ERR:tmpdir\n", "", tmp},
      {"unknown code", "GW_ERR:weird\n", "", tmp},
      {"downloader", "GW_ERR:downloader\n", "",
       "WSL has neither `curl` nor `wget` to download gw with"},
      {"download, last stderr line", "GW_ERR:download\n", "curl: (6) one\ncurl: (7) two\n\n",
       "WSL could not download " + values.url +
           " \u2014 check that the v0.4.2 release exists and that WSL can reach it: curl: (7) two"},
      {"sha_tool", "GW_ERR:sha_tool\n", "",
       "WSL has neither `sha256sum` nor `shasum` to verify the download with"},
      {"checksum", "GW_ERR:checksum\n", "",
       "the gw archive WSL downloaded from " + values.url +
           " is not the one this app verified (checksum mismatch)"},
      {"unpack", "GW_ERR:unpack\n", "",
       "WSL could not unpack the gw archive (`tar -xJf` needs xz installed)"},
      {"run", "GW_ERR:run\n", "",
       "the x86_64-unknown-linux-musl gw binary does not run on WSL (`Linux x86_64`)"},
      {"place", "GW_ERR:place\n", "",
       "WSL could not write gw into $HOME/.local/share/vantrel-gateway/bin"},
      {"first of two codes", "GW_ERR:place\nGW_ERR:run\n", "",
       "WSL could not write gw into " + values.bin_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install_error_message(c.out, c.err, values), c.message);
  }
}

TEST(Scripts, ExactTexts) {
  // The version comes from the installed binary if it is executable, otherwise from whatever gw is
  // on PATH, and only the installed one is tested for being live. The `|| true` keeps a failed
  // live test from becoming the exit status of the script. Input from /dev/null keeps `pipe` from
  // reading the script's own standard input.
  EXPECT_EQ(
      probe_script(default_gw_data_dir).value(),
      "echo GW_UNAME:$(uname -sm); GW_ABS=\"$HOME/.local/share/vantrel-gateway/bin/gw\"; if [ -x "
      "\"$GW_ABS\" ]; "
      "then echo GW_VERSION:$(\"$GW_ABS\" --version 2>/dev/null || echo none); "
      "GW_DATA_DIR=\"$HOME/.local/share/vantrel-gateway\" \"$GW_ABS\" pipe </dev/null >/dev/null "
      "2>&1 && echo "
      "GW_LIVE:yes || true; else echo GW_VERSION:$(gw --version 2>/dev/null || echo none); fi");
  // A missing .prev file is an ordinary outcome: the script prints "none" and exits with 0.
  // "restored" is printed only after the move has succeeded.
  EXPECT_EQ(rollback_script("$HOME/x/bin/gw").value(),
            "GW=\"$HOME/x/bin/gw\"; [ -e \"$GW.prev\" ] || { echo GW_ROLLBACK:none; exit 0; }; mv "
            "-f \"$GW.prev\" "
            "\"$GW\" && echo GW_ROLLBACK:restored");
  // A socket file can outlive its daemon, so the path is reported only if `pipe` also succeeds;
  // either failure prints "no".
  EXPECT_EQ(socket_script("$HOME/x/bin/gw", "$HOME/x").value(),
            "GW=\"$HOME/x/bin/gw\"; GW_SOCK=\"$HOME/x/gw.sock\"; test -S \"$GW_SOCK\" && "
            "GW_DATA_DIR=\"$HOME/x\" \"$GW\" pipe </dev/null >/dev/null 2>&1 && echo \"GW_SOCK:$GW_SOCK\" || "
            "echo no");
  // Three ways to get a running gateway are tried in order, and the first that works ends the
  // script: install as a service, find one already answering, start one detached with nohup. Each
  // prints its own GW_SERVICE word.
  const std::string plain = start_service_script("$HOME/x/bin/gw", "$HOME/x", false).value();
  const std::string restart = start_service_script("$HOME/x/bin/gw", "$HOME/x", true).value();
  EXPECT_EQ(plain,
            "GW=\"$HOME/x/bin/gw\"; export GW_DATA_DIR=\"$HOME/x\"; mkdir -p "
            "\"$GW_DATA_DIR/logs\"; if \"$GW\" service "
            "install >/dev/null 2>\"$GW_DATA_DIR/logs/service-install.err\"; then echo "
            "GW_SERVICE:supervised; exit 0; "
            "fi; if \"$GW\" pipe </dev/null >/dev/null 2>&1; then echo GW_SERVICE:running; exit 0; "
            "fi; nohup \"$GW\" "
            "serve >>\"$GW_DATA_DIR/logs/serve.log\" 2>&1 </dev/null & echo GW_SERVICE:detached");
  EXPECT_EQ(plain.find("pkill"), std::string::npos);
  // The kill must come before the `pipe` test. Otherwise the old process would still answer, the
  // script would report "running", and the new binary would not be started. `-u` limits the kill
  // to the current user's processes, and the sleep gives them time to exit.
  EXPECT_NE(restart.find(
                "fi; pkill -u \"$(id -u)\" -f \"$GW serve\" 2>/dev/null; sleep 1; if \"$GW\" pipe"),
            std::string::npos);

  // The digest has to be 64 lower-case hex digits or install_script refuses it, so a repeated "a"
  // is enough here.
  const std::string digest(64, 'a');
  const std::string install = install_script("$HOME/x/bin", "https://r.example/a.tar.xz", digest,
                                             "gw-daemon-x86_64-unknown-linux-musl")
                                  .value();
  // The trap is set right after mktemp succeeds, so each later exit, failures included, removes
  // the download folder. Single quotes delay the expansion of GW_TMP until the trap runs.
  EXPECT_TRUE(install.starts_with(
      "GW_DIR=\"$HOME/x/bin\"; GW_URL=\"https://r.example/a.tar.xz\"; GW_WANT=\"" + digest +
      "\"; GW_TMP=$(mktemp -d \"${TMPDIR:-/tmp}/gw-install.XXXXXX\") || { echo "
      "GW_ERR:tmpdir; exit 1; }; trap 'rm -rf \"$GW_TMP\"' EXIT; "));
  EXPECT_NE(install.find("curl --proto '=https' --tlsv1.2 -fsSL --max-time 240 -o \"$2\" \"$1\""),
            std::string::npos);
  // The archive is expected to unpack into a folder named after itself, with gw inside it.
  EXPECT_NE(install.find("GW_NEW=\"$GW_TMP/gw-daemon-x86_64-unknown-linux-musl/gw\"; "),
            std::string::npos);
  // The new binary is first placed beside the old one as gw.new. A rename within one folder
  // replaces gw in one step, so no half-written gw can be seen under that name.
  EXPECT_TRUE(install.ends_with(
      "; mv -f \"$GW_DIR/gw.new\" \"$GW_DIR/gw\" || { echo GW_ERR:place; exit 1; }"));
  // The whole script must stay on one line.
  EXPECT_EQ(install.find('\n'), std::string::npos);
}

// Values are pasted between double quotes, where a quote, `$(...)` or a backquote would still act
// as shell syntax. $HOME is allowed only at the start and as a whole name: "$HOMEX" would be a
// different variable. The digest and the archive name have stricter rules, so even $HOME is
// refused as an archive name.
TEST(Scripts, RefuseValuesThatWouldChangeTheScript) {
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    // Held as a function so that each script is built inside the loop, under its own trace name.
    // Some rows capture digest by reference, so it has to outlive the table.
    std::function<Result<std::string, HostError>()> build;
  } cases[] = {
      {"quote in data dir", [] { return probe_script("$HOME/a\"; rm -rf ~; \"b"); }},
      {"command substitution", [] { return probe_script("$HOME/$(reboot)"); }},
      {"backquote", [] { return rollback_script("/a/`id`/gw"); }},
      {"line break", [] { return socket_script("/a/bin/gw", "/a\n"); }},
      {"variable not at the start", [] { return socket_script("/a/bin/gw", "/a/$HOME"); }},
      {"$HOMEX", [] { return socket_script("/a/bin/gw", "$HOMEX"); }},
      {"quote in the gw path", [] { return socket_script("/a/\"/gw", "/a"); }},
      {"blank", [] { return start_service_script("/a b/gw", "/a", false); }},
      {"version with a quote in the URL",
       [&] {
         return install_script("/b", "https://r/gw/v1\"; id; \"/x.tar.xz", digest, "gw-daemon-x");
       }},
      {"upper-case digest",
       [] { return install_script("/b", "https://r/x", std::string(64, 'A'), "gw-daemon-x"); }},
      {"short digest", [] { return install_script("/b", "https://r/x", "abc", "gw-daemon-x"); }},
      {"archive name with $HOME",
       [&] { return install_script("/b", "https://r/x", digest, "$HOME"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.build();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("refusing to run a script inside WSL: "))
        << r.error().message;
  }
  // The check must not be so strict that it refuses real values: a leading $HOME, a port, and a
  // pre-release version such as v0.1.1-rc.1 all pass.
  EXPECT_TRUE(is_safe_script_value("$HOME/.local/share/vantrel-gateway"));
  EXPECT_TRUE(is_safe_script_value(
      "https://127.0.0.1:8443/gw/v0.1.1-rc.1/gw-daemon-x86_64-unknown-linux-musl.tar.xz"));
}

TEST(Markers, OutputLines) {
  // A carriage return before the line feed is dropped, and a final line feed adds no empty last
  // line. Blank lines in the middle are kept, as the next case shows.
  EXPECT_EQ(output_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(output_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(rollback_restored("x\n  GW_ROLLBACK:restored \n"));
  EXPECT_FALSE(rollback_restored("GW_ROLLBACK:none\n"));
}

// The raw string needs the delimiter x because the label contains `)"` after WSL, which would end
// a plain raw string early.
TEST(HostCommands, JsonFormsAndTexts) {
  EXPECT_EQ(host_list_value().dump(),
            R"x([{"id":"local","alias":"local","label":"This machine (WSL)","kind":"local"}])x");
  EXPECT_EQ(host_error_json(host_error("x")), R"({"message":"x","needs_interactive":false})");
  struct Case {
    const char* id;
  } ids[] = {{"Local"}, {" local"}, {"p2p:abcdef"}};
  // The id is quoted exactly as given, neither trimmed nor changed in case, so the user can see
  // why " local" did not match.
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(unknown_host_text(c.id),
              "unknown host `" + std::string(c.id) +
                  "` \u2014 only this machine connects here; other machines connect by "
                  "pairing string");
  }
  EXPECT_EQ(std::string(ssh_install_refusal_text).size(), 89u);
  // Only a final "/gw.sock" is removed; a path that ends in another name comes back unchanged.
  EXPECT_EQ(data_dir_of_socket("/home/user/.local/share/vantrel-gateway/gw.sock"),
            "/home/user/.local/share/vantrel-gateway");
  EXPECT_EQ(data_dir_of_socket("/run/gw/other.sock"), "/run/gw/other.sock");
}

TEST(ReleaseDefaults, ARunOfTheLoopbackStandInNamesItsOwnPort) {
  struct Case {
    const char* name;
    bool standin;
    const char* run;
    const char* origin;
  };
  const Case cases[] = {
      {"the run's port", true, "https://127.0.0.1:40123", "https://127.0.0.1:40123"},
      {"no run origin", true, nullptr, "https://127.0.0.1"},
      {"another host", true, "https://releases.example:443", "https://127.0.0.1"},
      {"a path after the port", true, "https://127.0.0.1:40123/gw", "https://127.0.0.1"},
      {"plain http", true, "http://127.0.0.1:40123", "https://127.0.0.1"},
      {"port zero", true, "https://127.0.0.1:0", "https://127.0.0.1"},
      {"no port", true, "https://127.0.0.1:", "https://127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(release_origin_of_build("https://127.0.0.1", c.standin, c.run), c.origin);
  }
  // A build with a real release server never takes an origin from outside.
  EXPECT_EQ(release_origin_of_build("https://releases.example", false, "https://127.0.0.1:40123"),
            "https://releases.example");
}

TEST(ReleaseDefaults, CapsAndSettings) {
  const ReleaseDownloadOptions options;
  // 512 MiB, that is 512 * 1024 * 1024 bytes; the signature cap below is 64 KiB.
  EXPECT_EQ(options.archive_cap, 536'870'912u);
  EXPECT_EQ(options.signature_cap, 65'536u);
  EXPECT_EQ(options.timeout, std::chrono::seconds(300));
  EXPECT_TRUE(std::string(gw_release_origin()).starts_with("https://"));
  EXPECT_FALSE(gw_update_pubkey().empty());
  // The version is passed bare and the "v" is added for the folder only; the archive name carries
  // the target but no version.
  EXPECT_EQ(gw_release_url("https://o", "0.1.1", "x86_64-unknown-linux-musl"),
            "https://o/gw/v0.1.1/gw-daemon-x86_64-unknown-linux-musl.tar.xz");
}

TEST(ReleaseSignature, UnusableBuildKey) {
  // The signature text is unusable as well, since it holds nothing but a comment line. That the
  // error names the key shows that the key is parsed first.
  auto r = verify_gw_release_signature("https://u", "bytes", std::string("untrusted comment: x\n"),
                                       "not a key");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("this build's GW_UPDATE_PUBKEY is not a minisign public key: "))
      << r.error();
}

// ---- the SSH host file ----

class SshHostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array: mkdtemp overwrites the six X characters in place with the name
    // it chose.
    char tmpl[] = "/tmp/palv-ssh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "ssh_hosts.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // test loads it.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_, path_;
};

// Loading is all or nothing: one invalid entry discards the valid ones too and logs the warning.
// An entry is either an object or an array of alias and data_dir in that order. When a host
// appears twice the later entry wins, yet both must be valid. An alias given twice within one
// entry is an error instead.
TEST_F(SshHostsFile, LoadRules) {
  const std::string warning =
      "ssh_hosts.json failed to parse; ssh-installed machines fall back to the relay";
  struct Case {
    const char* name;
    // nullopt means that no file is written, which is normal and silent; an empty string writes an
    // empty file, which counts as a parse failure and warns.
    std::optional<std::string> text;
    SshHosts hosts;
    bool warns;
  } cases[] = {
      {"no file", std::nullopt, {}, false},
      {"empty file", "", {}, true},
      {"array", "[]", {}, true},
      {"null", "null", {}, true},
      {"one entry lacks data_dir",
       R"({"a":{"alias":"x","data_dir":"/d"},"b":{"alias":"y"}})",
       {},
       true},
      {"extra member ignored",
       R"({"a":{"alias":"x","data_dir":"/d","port":22}})",
       {{"a", {"x", "/d"}}},
       false},
      {"array entry", R"({"a":["x","/d"]})", {{"a", {"x", "/d"}}}, false},
      {"same host twice: later wins",
       R"({"a":{"alias":"x","data_dir":"/d"},"a":{"alias":"y","data_dir":"/e"}})",
       {{"a", {"y", "/e"}}},
       false},
      {"same host twice: an invalid earlier entry is not hidden",
       R"({"a":{"alias":"x"},"a":{"alias":"y","data_dir":"/e"}})",
       {},
       true},
      {"same host twice: an invalid later entry",
       R"({"a":["x","/d"],"a":["y"]})",
       {},
       true},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":[\"x\",\"/d\"]}", {}, true},
      {"invalid UTF-8 in an alias", "{\"a\":[\"x\xFF\",\"/d\"]}", {}, true},
      {"alias twice in an entry", R"({"a":{"alias":"x","alias":"y","data_dir":"/d"}})", {}, true},
      {"text after the object", R"({"a":["x","/d"]} x)", {}, true},
      {"white space after the object", "{\"a\":[\"x\",\"/d\"]}\n\n", {{"a", {"x", "/d"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so a row without text really runs with no file.
    std::filesystem::remove(path_);
    if (c.text) write(*c.text);
    // A fresh capture for each case, so a warning from an earlier row cannot satisfy this one.
    LogCapture capture;
    EXPECT_EQ(load_ssh_hosts(path_), c.hosts);
    auto record = capture.find(warning);
    EXPECT_EQ(record.has_value(), c.warns);
    if (record) {
      EXPECT_EQ(record->field("path"), path_.string());
    }
  }
}

TEST_F(SshHostsFile, ForgetAndSave) {
  // No file: success, nothing created.
  ASSERT_TRUE(forget_ssh_host(path_, "a"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A corrupt file stays as it was.
  write("{corrupt");
  ASSERT_TRUE(forget_ssh_host(path_, "a"));
  // Forgetting reports success here but must not write: saving the empty list that a failed load
  // gives would wipe out text someone could still repair.
  EXPECT_EQ(read(), "{corrupt");
  // Saved in host id order; forgetting one rewrites the rest in that order.
  write(R"({"b":{"alias":"y","data_dir":"/e"},"a":{"alias":"x","data_dir":"/d"},"c":["z","/f"]})");
  ASSERT_TRUE(forget_ssh_host(path_, "c"));
  // The array form is accepted on reading only; saving writes objects with two-space indentation
  // and no final line feed.
  EXPECT_EQ(read(),
            "{\n  \"a\": {\n    \"alias\": \"x\",\n    \"data_dir\": \"/d\"\n  },\n  \"b\": {\n    "
            "\"alias\": \"y\",\n"
            "    \"data_dir\": \"/e\"\n  }\n}");
  ASSERT_TRUE(forget_ssh_host(path_, "a"));
  ASSERT_TRUE(forget_ssh_host(path_, "b"));
  // Removing the last host leaves an empty object, not a missing file.
  EXPECT_EQ(read(), "{}");
  // The parent folder is made when missing.
  ASSERT_TRUE(save_ssh_hosts(dir_ / "sub" / "ssh_hosts.json", {{"h", {"al\u00e9", "/d"}}}));
  EXPECT_EQ(load_ssh_hosts(dir_ / "sub" / "ssh_hosts.json"), (SshHosts{{"h", {"al\u00e9", "/d"}}}));
}

// What stands in the file's place gives no entries without a word (only a file that does not
// parse is logged), is left alone, and nothing waits on a FIFO.
TEST_F(SshHostsFile, WhatIsNotAFileGivesNothingSilentlyWithoutBlocking) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    // Also clears what the previous round made, since remove deletes a FIFO and an empty folder
    // alike.
    std::filesystem::remove(path_);
    if (fifo) {
      // A plain open for reading would wait here until some process opened the FIFO for writing,
      // so a loader that did not look at the file type would hang the test.
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(path_);
    }
    LogCapture capture;
    EXPECT_TRUE(load_ssh_hosts(path_).empty());
    EXPECT_TRUE(capture.records().empty());
    ASSERT_TRUE(forget_ssh_host(path_, "a"));
    // Had forgetting saved its result over the path, a regular file would be found here.
    EXPECT_EQ(std::filesystem::status(path_).type(),
              fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
  }
}

TEST_F(SshHostsFile, MissingFoldersAreMadePrivate) {
  // Under this mask an ordinary mkdir gives mode 0755, so the 0700 expected below can only come
  // from the saving code. The mask belongs to the whole process, so it is put back before the
  // first assertion that could leave the test early.
  const mode_t previous = ::umask(022);
  const bool saved = save_ssh_hosts(dir_ / "sub" / "ssh_hosts.json", {{"h", {"a", "/d"}}}).ok();
  ::umask(previous);
  ASSERT_TRUE(saved);
  // Masking with perms::all keeps just the read, write and execute bits, so an inherited
  // set-group-id bit does not affect the comparison.
  EXPECT_EQ(std::filesystem::status(dir_ / "sub").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace palv::hosts
