// Fuzz target: splitting an http(s) URL into host, port and path, and the
// request target built from the path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "inputs/input_paths.hpp"
#include "inputs/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    ParsedUrl parsed;
    if (!split_http_url(url, parsed)) return 0;
    if (parsed.host.empty() || parsed.port < 1 || parsed.port > 65535 || parsed.path.empty()) __builtin_trap();
    if (parsed.host.size() + parsed.path.size() > url.size()) __builtin_trap();
    if (!is_remote_http_url(url)) __builtin_trap();
    const std::string target = request_target(parsed.path);
    if (target.empty() || target[0] != '/' || target.find('#') != std::string::npos) __builtin_trap();
    return 0;
}
