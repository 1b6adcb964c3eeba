// JSON string decoding, value skipping and single-field lookup. Scans the
// caller's bytes in place: nothing is copied unless a string holds escapes.
#include "readers/json_scan.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/utf8.hpp"

namespace {

// First '"' or '\\' in [p, end), or end. Strings are the bulk of every corpus
// line, so this runs sixteen bytes at a time where the target allows it.
const char* find_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at text[pos]; the caller has checked that four bytes remain.
bool read_hex4(std::string_view text, std::size_t pos, std::uint32_t& value) {
    value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int d = hex_value(text[pos + i]);
        if (d < 0) return false;
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

// Decodes from pos (inside a string, after its opening quote) up to and past
// the closing quote, appending to out.
bool decode_string_body(std::string_view text, std::size_t& pos, std::string& out) {
    const char* const base = text.data();
    const char* const end = base + text.size();
    const std::size_t n = text.size();
    for (;;) {
        const char* q = find_quote_or_backslash(base + pos, end);
        out.append(base + pos, q);
        if (q == end) return false;
        const std::size_t at = static_cast<std::size_t>(q - base);
        if (*q == '"') {
            pos = at + 1;
            return true;
        }
        if (at + 1 >= n) return false;
        const char c = text[at + 1];
        pos = at + 2;
        switch (c) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = 0;
                if (n - pos < 4 || !read_hex4(text, pos, cp)) return false;
                pos += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && n - pos >= 6 && text[pos] == '\\' && text[pos + 1] == 'u') {
                    std::uint32_t low = 0;
                    if (read_hex4(text, pos + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
                        pos += 6;
                    }
                }
                append_utf8(cp, out);
                break;
            }
            default: out.push_back(c); break;  // '"', '\\', '/' and unknown escapes alike
        }
    }
}

// Bytes that matter while stepping over an object or array.
constexpr std::array<bool, 256> make_container_bytes() {
    std::array<bool, 256> t{};
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('{')] = true;
    t[static_cast<unsigned char>('}')] = true;
    t[static_cast<unsigned char>('[')] = true;
    t[static_cast<unsigned char>(']')] = true;
    return t;
}
constexpr std::array<bool, 256> kContainerBytes = make_container_bytes();

}  // namespace

bool parse_json_string(std::string_view text, std::size_t& pos, std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    ++pos;
    out.clear();
    return decode_string_body(text, pos, out);
}

bool scan_json_string(std::string_view text, std::size_t& pos, std::string& scratch, std::string_view& value) {
    if (pos >= text.size() || text[pos] != '"') return false;
    const std::size_t start = pos + 1;
    const char* const end = text.data() + text.size();
    const char* q = find_quote_or_backslash(text.data() + start, end);
    if (q == end) return false;
    const std::size_t at = static_cast<std::size_t>(q - text.data());
    if (*q == '"') {
        value = text.substr(start, at - start);
        pos = at + 1;
        return true;
    }
    scratch.assign(text.data() + start, at - start);
    pos = at;
    if (!decode_string_body(text, pos, scratch)) return false;
    value = scratch;
    return true;
}

bool skip_json_string(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || text[pos] != '"') return false;
    const char* const base = text.data();
    const char* const end = base + text.size();
    const std::size_t n = text.size();
    ++pos;
    for (;;) {
        const char* q = find_quote_or_backslash(base + pos, end);
        if (q == end) return false;
        const std::size_t at = static_cast<std::size_t>(q - base);
        if (*q == '"') {
            pos = at + 1;
            return true;
        }
        if (at + 1 >= n) return false;
        pos = at + 2;
        if (text[at + 1] == 'u') {
            // A surrogate pair is two escapes that are each valid on their own,
            // so checking every \u escape separately accepts the same strings.
            std::uint32_t cp = 0;
            if (n - pos < 4 || !read_hex4(text, pos, cp)) return false;
            pos += 4;
        }
    }
}

bool skip_json_value(std::string_view text, std::size_t& pos) {
    skip_json_whitespace(text, pos);
    const std::size_t n = text.size();
    if (pos >= n) return false;
    const char first = text[pos];
    if (first == '"') return skip_json_string(text, pos);
    if (first == '{' || first == '[') {
        std::size_t depth = 0;
        while (pos < n) {
            const char c = text[pos];
            if (!kContainerBytes[static_cast<unsigned char>(c)]) {
                ++pos;
                continue;
            }
            if (c == '"') {
                if (!skip_json_string(text, pos)) return false;
                continue;
            }
            ++pos;
            if (c == '{' || c == '[') {
                ++depth;
            } else if (depth == 1) {
                return true;
            } else {
                --depth;
            }
        }
        return false;
    }
    while (pos < n) {
        const char c = text[pos];
        if (c == ',' || c == ']' || c == '}' || is_json_space(c)) break;
        ++pos;
    }
    return true;
}

bool find_json_field(std::string_view line, std::string_view field, std::string& key_scratch,
                     std::string& value_scratch, std::string_view& value) {
    const std::size_t n = line.size();
    std::size_t pos = 0;
    for (;;) {
        // Whitespace and every byte other than a quote are stepped over alike,
        // so the next candidate key starts at the next quote.
        const void* q = pos < n ? std::memchr(line.data() + pos, '"', n - pos) : nullptr;
        if (q == nullptr) return false;
        pos = static_cast<std::size_t>(static_cast<const char*>(q) - line.data());
        std::string_view key;
        if (!scan_json_string(line, pos, key_scratch, key)) return false;
        skip_json_whitespace(line, pos);
        if (pos >= n || line[pos] != ':') continue;  // a string that was not a key
        ++pos;
        if (key != field) {
            if (!skip_json_value(line, pos)) return false;
            continue;
        }
        // The first matching key decides, whatever later duplicates hold.
        skip_json_whitespace(line, pos);
        if (pos >= n || line[pos] != '"') return false;
        return scan_json_string(line, pos, value_scratch, value);
    }
}

bool extract_json_field(std::string_view line, std::string_view field, std::string& out) {
    std::string key_scratch;
    std::string value_scratch;
    std::string_view value;
    if (!find_json_field(line, field, key_scratch, value_scratch, value)) return false;
    out.assign(value.data(), value.size());
    return true;
}
