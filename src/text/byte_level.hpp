// The 256-symbol printable byte-level alphabet (the GPT-2 byte-to-unicode map).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using ByteToCodepointTable = std::array<std::uint32_t, 256>;
using ByteToStringTable = std::array<std::string, 256>;

ByteToCodepointTable build_byte_to_unicode_cp();
ByteToStringTable build_byte_to_unicode_str(const ByteToCodepointTable& cps);

// Maps every byte of text to its alphabet symbol.
std::string byte_level_encode(std::string_view text, const ByteToStringTable& table);

// Appends the byte-level form of text to out; the hot paths reuse out.
void byte_level_encode_append(std::string_view text, const ByteToStringTable& table, std::string& out);
