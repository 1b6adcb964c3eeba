// URL splitting for the HTTP(S) client: scheme case-insensitive, host and path
// kept exactly as written, bracketed IPv6 literals, optional decimal port.
#include "inputs/url.hpp"

#include <cstddef>
#include <string_view>

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool parse_port(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

bool split_http_url(const std::string& url, ParsedUrl& out) {
    std::size_t start = 0;
    if (starts_with_nocase(url, "https://")) {
        out.use_tls = true;
        out.port = 443;
        start = 8;
    } else if (starts_with_nocase(url, "http://")) {
        out.use_tls = false;
        out.port = 80;
        start = 7;
    } else {
        return false;
    }

    const std::size_t end = url.find_first_of("/?#", start);
    const std::string_view authority =
        std::string_view(url).substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.path = end == std::string::npos ? "/" : url.substr(end);
    if (authority.empty()) return false;

    std::string_view host;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            // Only ":port" may follow the closing bracket.
            if (rest.front() != ':' || !parse_port(rest.substr(1), out.port)) return false;
        }
    } else {
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
            host = authority.substr(0, colon);
            if (!parse_port(authority.substr(colon + 1), out.port)) return false;
        } else {
            // No colon, or several (an unbracketed IPv6 literal): all of it is the host.
            host = authority;
        }
    }
    if (host.empty()) return false;
    out.host.assign(host);
    return true;
}

std::string request_target(const std::string& path) {
    std::string target = path.substr(0, path.find('#'));
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
    return target;
}

std::string resolve_redirect_location(const std::string& base, const std::string& location) {
    if (location.empty()) return {};
    if (starts_with_nocase(location, "http://") || starts_with_nocase(location, "https://")) return location;
    const std::size_t scheme_end = base.find("://");
    if (scheme_end == std::string::npos) return {};
    if (location.compare(0, 2, "//") == 0) return base.substr(0, scheme_end + 1) + location;
    // "ftp:...", "file:..." and the like: a colon before any '/', '?' or '#'.
    const std::size_t colon = location.find(':');
    if (colon != std::string::npos && colon < location.find_first_of("/?#")) return {};

    const std::size_t authority_end = base.find_first_of("/?#", scheme_end + 3);
    const std::string origin = base.substr(0, authority_end);
    if (location.front() == '/') return origin + location;
    const std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
    const std::string bare = path.substr(0, path.find_first_of("?#"));
    if (location.front() == '?') return origin + (bare.empty() ? "/" : bare) + location;
    const std::size_t slash = bare.rfind('/');
    return origin + (slash == std::string::npos ? "/" : bare.substr(0, slash + 1)) + location;
}
