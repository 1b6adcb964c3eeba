// Value conversions for configuration text.
#include "config/convert.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_ascii_space(text[b])) ++b;
    while (e > b && is_ascii_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

bool parse_env_u64(std::string_view text, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    std::uint64_t result = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = negative ? (~result + 1) : result;
    return true;
}

bool parse_env_double(const std::string& text, double& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    if (end == begin) return false;
    // Overflow fails; an underflowing tiny value is still a number in range.
    if (errno == ERANGE && (parsed == HUGE_VAL || parsed == -HUGE_VAL)) return false;
    value = parsed;
    return true;
}

bool parse_env_bool(std::string_view text, bool& value) {
    const std::string lower = ascii_lower(text);
    if (lower == "1" || lower == "y" || lower == "yes" || lower == "on" || lower == "true") {
        value = true;
        return true;
    }
    if (lower == "0" || lower == "n" || lower == "no" || lower == "off" || lower == "false") {
        value = false;
        return true;
    }
    return false;
}

bool parse_env_list(std::string_view text, std::vector<std::string>& value) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = trim_ascii_whitespace(text.substr(start, comma - start));
        if (!piece.empty()) pieces.emplace_back(piece);
        start = comma + 1;
    }
    if (pieces.empty()) return false;
    value = std::move(pieces);
    return true;
}
