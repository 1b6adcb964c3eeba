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

ByteLevelPacked pack_byte_level(const ByteToStringTable& table) {
    ByteLevelPacked packed{};
    for (int b = 0; b < 256; ++b) {
        const std::string& s = table[static_cast<std::size_t>(b)];
        packed.len[b] = static_cast<unsigned char>(s.size());
        for (std::size_t i = 0; i < s.size() && i < 2; ++i) packed.bytes[b][i] = s[i];
    }
    return packed;
}

bool byte_level_less(std::string_view a, std::string_view b) {
    static const ByteToCodepointTable rank = build_byte_to_unicode_cp();
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return rank[x] < rank[y];
    }
    return a.size() < b.size();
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
