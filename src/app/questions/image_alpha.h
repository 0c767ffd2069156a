#pragma once

#include <string>
#include <string_view>

namespace ovira::questions {

// Makes the white paper background of every embedded image transparent so a
// figure drawn on white does not show as a white patch on a coloured option
// card. Composited back onto white, every pixel shows its old colour.
// Results are remembered for the 512 most recent payloads.
std::string transparent_white_images(std::string_view html);

inline constexpr long long MAX_ALPHA_PIXELS = 4'000'000;
inline constexpr size_t ALPHA_MEMO_SIZE = 512;

}  // namespace ovira::questions
