// JSON string decoding, value skipping and single-field lookup. Scans the
// caller's bytes in place: nothing is copied unless a string holds escapes.
#include "readers/json_scan.hpp"

#include <algorithm>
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

constexpr std::array<std::int8_t, 256> make_hex_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<std::int8_t>(10 + c);
        t['A' + c] = static_cast<std::int8_t>(10 + c);
    }
    return t;
}
constexpr std::array<std::int8_t, 256> kHexDigit = make_hex_table();

// Four hex digits at text[pos]; the caller has checked that four bytes remain.
bool read_hex4(std::string_view text, std::size_t pos, std::uint32_t& value) {
    const int d0 = kHexDigit[static_cast<unsigned char>(text[pos])];
    const int d1 = kHexDigit[static_cast<unsigned char>(text[pos + 1])];
    const int d2 = kHexDigit[static_cast<unsigned char>(text[pos + 2])];
    const int d3 = kHexDigit[static_cast<unsigned char>(text[pos + 3])];
    if ((d0 | d1 | d2 | d3) < 0) return false;
    value = static_cast<std::uint32_t>((d0 << 12) | (d1 << 8) | (d2 << 4) | d3);
    return true;
}

// Decodes from pos (inside a string, after its opening quote) up to and past
// the closing quote into buf[0, len). buf's size serves as its capacity and
// grows only by what the text needs, so a reused buffer is zero-filled only
// when it grows. Decoded text is never longer than its escaped form, so the
// room a run of the input needs is known before it is copied.
bool decode_string_body(std::string_view text, std::size_t& pos, std::string& buf, std::size_t& len) {
    const char* const base = text.data();
    const std::size_t n = text.size();
    std::size_t i = pos;
    const auto reserve = [&](std::size_t extra) {
        if (buf.size() - len < extra) buf.resize(std::max(buf.size() * 2, len + extra + 64));
    };
    for (;;) {
#if defined(__SSE2__)
        // Copy sixteen bytes at a time, keeping only those before the first
        // quote or backslash; fewer than sixteen left go byte by byte.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        bool special = false;
        while (n - i >= 16) {
            reserve(16);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(buf.data() + len), v);
            const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            if (mask != 0) {
                const unsigned k = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
                i += k;
                len += k;
                special = true;
                break;
            }
            i += 16;
            len += 16;
        }
        reserve(16 + 4);  // a short tail and one decoded escape
        if (!special) {
            while (i < n && base[i] != '"' && base[i] != '\\') buf[len++] = base[i++];
        }
#else
        const char* q = find_quote_or_backslash(base + i, base + n);
        const auto run = static_cast<std::size_t>(q - (base + i));
        reserve(run + 4);  // the run and one decoded escape
        std::memcpy(buf.data() + len, base + i, run);
        len += run;
        i += run;
#endif
        if (i == n) return false;
        if (base[i] == '"') {
            pos = i + 1;
            return true;
        }
        if (i + 1 >= n) return false;
        const char c = base[i + 1];
        i += 2;
        char* out = buf.data() + len;
        switch (c) {
            case 'b': *out = '\b'; ++len; break;
            case 'f': *out = '\f'; ++len; break;
            case 'n': *out = '\n'; ++len; break;
            case 'r': *out = '\r'; ++len; break;
            case 't': *out = '\t'; ++len; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (n - i < 4 || !read_hex4(text, i, cp)) return false;
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && n - i >= 6 && base[i] == '\\' && base[i + 1] == 'u') {
                    std::uint32_t low = 0;
                    if (read_hex4(text, i + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
                        i += 6;
                    }
                }
                len += encode_utf8(cp, out);
                break;
            }
            default: *out = c; ++len; break;  // '"', '\\', '/' and unknown escapes alike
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

const char* find_json_string_special(const char* p, const char* end) { return find_quote_or_backslash(p, end); }

bool parse_json_string(std::string_view text, std::size_t& pos, std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    ++pos;
    std::size_t len = 0;
    const bool ok = decode_string_body(text, pos, out, len);
    out.resize(len);
    return ok;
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
    // Escapes present: decode, starting with the plain prefix already scanned.
    std::size_t len = at - start;
    if (scratch.size() < len) scratch.resize(len);
    std::memcpy(scratch.data(), text.data() + start, len);
    pos = at;
    if (!decode_string_body(text, pos, scratch, len)) return false;
    value = std::string_view(scratch.data(), len);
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
