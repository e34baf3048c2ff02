#pragma once
// gw_events_register: each page load registers its event channel. Held events go to it at
// once; other page loads' terminals are released, and every actor is told to release other
// pages' subscriptions (and, for a new page id, to replay its connection's state).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "gateway/events.hpp"

namespace palv::gateway {

class GatewayManager;

// Releases the terminals whose recorded page is set and differs from `page` (owned by the
// terminal manager; empty when there is none).
using ReleaseOtherTerminals = std::function<asio::awaitable<void>(const std::string& page)>;

// How long the registration waits for room in one actor's full queue.
inline constexpr std::chrono::milliseconds page_registration_queue_wait{2000};

// Replies "null" (JSON). Never fails once its arguments have been parsed. The release function
// is taken by value: the coroutine runs after the call's full expression, which ends a
// temporary (the default one too) bound to a reference parameter.
asio::awaitable<std::string> gw_events_register(GwEvents& events, GatewayManager& manager,
                                                std::shared_ptr<PageChannel> channel, std::string page,
                                                ReleaseOtherTerminals release_terminals = {});

}  // namespace palv::gateway
