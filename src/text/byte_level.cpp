// Byte-level alphabet tables and the byte-to-symbol rewrite.
#include "text/byte_level.hpp"

#include "text/utf8.hpp"

namespace {
bool is_printable_byte(unsigned b) {
    return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}
}  // namespace

ByteToCodepointTable build_byte_to_unicode_cp() {
    ByteToCodepointTable table{};
    std::uint32_t next = 0x100;
    for (unsigned b = 0; b < 256; ++b) table[b] = is_printable_byte(b) ? b : next++;
    return table;
}

ByteToStringTable build_byte_to_unicode_str(const ByteToCodepointTable& cps) {
    ByteToStringTable table;
    for (unsigned b = 0; b < 256; ++b) append_utf8(cps[b], table[b]);
    return table;
}

void byte_level_encode_append(std::string_view text, const ByteToStringTable& table, std::string& out) {
    for (const char ch : text) out += table[static_cast<unsigned char>(ch)];
}

std::string byte_level_encode(std::string_view text, const ByteToStringTable& table) {
    std::string out;
    out.reserve(text.size() * 2);
    byte_level_encode_append(text, table, out);
    return out;
}
