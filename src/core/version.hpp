/*
 * Holds the version text as a constant fixed at compile time.
 */
#pragma once
#include <string_view>

namespace quorindale {
inline constexpr std::string_view kVersion = "0.1.250";
}
