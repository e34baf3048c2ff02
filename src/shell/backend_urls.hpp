#pragma once
// The checks of the site and relay URLs a user or the environment configures: what is refused
// and the normalised form that is kept.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace palv::shell {

// Splits at every comma, space, tab and line feed; drops empty pieces; keeps the order.
std::vector<std::string> split_relay_urls(std::string_view text);
// The normalised origin, or `label` + the reason it is refused.
Result<std::string> check_site_url(std::string_view label, std::string_view text);
// The normalised, de-duplicated list joined by ",", or `label` + the reason.
Result<std::string> check_relay_url(std::string_view label, std::string_view text);
// What follows the first "://" (the whole text without one) up to the next "/".
std::string url_host(std::string_view url);

}  // namespace palv::shell
