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
