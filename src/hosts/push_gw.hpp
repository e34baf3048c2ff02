#pragma once
// Pushing the gw that ships next to the client to a connected machine: through the machine's
// gateway (gateway.upload_begin, upload_chunk, install_upload), or, for a gateway that does
// not know uploads, typed as base64 into a shell in a terminal on the machine. Progress goes
// to the page as gateway.push_progress events.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "framework/command.hpp"
#include "gateway/errors.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "tools/terminal_stream.hpp"

namespace palv::hosts {

struct GwUpload {
  std::string gz;      // the whole file as one gzip member, level 6
  std::string sha256;  // of the raw file, 64 lowercase hex digits
};

// (sent, total) in gzip bytes.
using PushProgress = std::function<void(std::uint64_t, std::uint64_t)>;
using PushResult = Result<nlohmann::json, gateway::GwError>;

inline constexpr std::size_t upload_chunk_bytes = 262'144;
inline constexpr std::size_t terminal_piece_bytes = 32'768;
// What the terminal road keeps of a marker's line before its line feed arrives.
inline constexpr std::size_t max_marker_line_bytes = 1'048'576;

// Blocking: reads, hashes and compresses the file.
Result<GwUpload> prepare_gw_upload(const std::filesystem::path& path);

// "Darwin-arm64" -> "macos-aarch64", "Linux-x86_64" -> "linux-x86_64", other names lowered.
std::string remote_platform_from_uname(std::string_view uname);
// This build's own platform text.
std::string_view own_platform();

// A terminal of a push and the output not yet consumed by a marker.
struct PushTerminal {
  tools::PtyStream stream;
  std::string output;
};
// The value of the marker's line (text up to the next line feed, carriage returns at its end
// removed), reading frames until it arrives; errors are the road's texts.
asio::awaitable<Result<std::string>> wait_for_marker(PushTerminal& terminal, std::string_view marker, Clock& clock,
                                                     Clock::duration limit);

asio::awaitable<PushResult> push_gw_via_terminal(gateway::GatewayManager& manager, const std::string& host_id,
                                                 const GwUpload& upload, const std::string& version,
                                                 const PushProgress& progress);
asio::awaitable<PushResult> push_gw(std::filesystem::path gw, gateway::GatewayManager& manager, std::string host_id,
                                    std::string version, PushProgress progress, bool when_idle,
                                    bool allow_downgrade);

// The progress callback of a push: each call puts one gateway.push_progress event for the host
// ({sent, total, version}) into the page's gateway event batches.
PushProgress push_progress_events(std::shared_ptr<gateway::GwEvents> events, std::string host_id,
                                  std::string version);

// The body of gateway_push_gw {hostId, whenIdle, allowDowngrade?}.
asio::awaitable<void> push_gw_command(fw::CommandRequest& request);

}  // namespace palv::hosts
