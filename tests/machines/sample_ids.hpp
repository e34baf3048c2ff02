#pragma once
// An endpoint id in hex, as the account's machine records carry it: the machine tests' sample.

#include <string_view>

namespace palv::machines {

inline constexpr std::string_view hex_id = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

}  // namespace palv::machines
