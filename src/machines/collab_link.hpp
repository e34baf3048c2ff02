#pragma once
// Collaboration links: the client introduces two of the user's machines to each other. Each
// gateway tells its pairing data (collab.pairing), mints a token for the other machine
// (collab.mint_token) and is told the other's identity, a pairing string without its token
// and the token the other minted (collab.set_link); unlinking sends collab.remove_link. The
// gateways keep the links; the client keeps nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "framework/command.hpp"
#include "gateway/errors.hpp"
#include "machines/records.hpp"

namespace palv::gateway {
class GatewayManager;
}

namespace palv::machines {

inline constexpr std::string_view linked_to_itself_text = "a machine can't be linked to itself";

// The params of collab.set_link: {machine, machine_name, pairing, token}, keys in byte order.
nlohmann::json collab_link_params(const CollabPairing& peer, std::string token);

// A gateway's error reply as "<host id>: <message>" (no code); any other failure as its
// display text.
std::string gw_error_text(std::string_view host_id, const gateway::GwError& error);

// Links (`on`) or unlinks the gateways of two hosts. Each stage sends its two requests at
// once and waits for both; the first failure abandons the other request and ends the call
// with its text, so no later stage runs. Nothing is undone on failure. The pairing file is
// only read: a host's saved pairing string is what the other side receives. Runs on a strand:
// a stage's failure cancels the other request from the thread it ended on.
asio::awaitable<Status> collab_link(gateway::GatewayManager& gateways, std::filesystem::path pairings_file,
                                    std::string host_a, std::string host_b, bool on);

// The page's command {hostA, hostB, on}: null, or the failure text as a JSON string.
asio::awaitable<void> collab_link_command(fw::CommandRequest& request);

}  // namespace palv::machines
