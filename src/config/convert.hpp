// Conversions of configuration text (from .env files and command lines) into
// values. Each returns false and leaves its output alone when the text does not convert.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string ascii_lower(std::string_view text);
std::string_view trim_ascii_whitespace(std::string_view text);

// Decimal unsigned 64-bit number: leading blanks, optional sign (a minus
// negates modulo 2^64), digits up to the first non-digit; trailing text ignored.
[[nodiscard]] bool parse_env_u64(std::string_view text, std::uint64_t& value);
// Floating-point number with trailing text ignored; fails out of double range.
[[nodiscard]] bool parse_env_double(const std::string& text, double& value);
// 1/y/yes/on/true and 0/n/no/off/false, ASCII case-insensitively.
[[nodiscard]] bool parse_env_bool(std::string_view text, bool& value);
// Comma-separated list, pieces trimmed, empty pieces dropped; fails when none remain.
[[nodiscard]] bool parse_env_list(std::string_view text, std::vector<std::string>& value);
