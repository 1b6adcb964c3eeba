// Remote inputs: not available in this build yet.
#include "inputs/remote_cache.hpp"

bool http_get_bytes(const std::string& url, std::string& /*body*/, std::string& error) {
    error = "remote inputs are not supported yet: " + url;
    return false;
}

std::string remote_cache_file_name(const std::string& /*url*/) { return "remote_0.bin"; }

bool materialize_remote_input(const std::string& url, const std::string& /*cache_dir*/,
                              InputSource& /*source*/, std::string& error) {
    error = "remote inputs are not supported yet: " + url;
    return false;
}
