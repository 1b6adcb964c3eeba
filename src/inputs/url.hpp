// Splitting http:// and https:// URLs into what the HTTP client needs to connect.
#pragma once

#include <string>

struct ParsedUrl {
    bool use_tls = false;
    std::string host;   // without brackets for an IPv6 literal
    int port = 0;
    std::string path;   // from the first '/', '?' or '#' after the authority; "/" when none
};

// False when url is not an http(s) URL with a usable authority (empty host,
// unclosed '[', a port that is not a decimal number in 1..65535).
[[nodiscard]] bool split_http_url(const std::string& url, ParsedUrl& out);

// The request target sent on the wire for a parsed path: origin form, so a bare
// query ("?x=1") gets its leading '/', and the fragment stays on the client.
std::string request_target(const std::string& path);

// The URL a redirect's Location header points to, taken against the URL that
// was requested: absolute http(s) URLs as they are, "//host/..." with the
// base's scheme, "/path" on the base's scheme and authority, and any other
// text relative to the base path's last '/' (a bare "?query" replaces the
// base's query). Empty when the location names another scheme or is empty.
std::string resolve_redirect_location(const std::string& base, const std::string& location);
