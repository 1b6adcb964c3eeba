// Remote (HTTP/HTTPS) inputs: downloads into memory and into a local cache directory.
#pragma once

#include <string>

#include "inputs/input_source.hpp"

// GET url; the whole body lands in body. False with a message on any failure.
[[nodiscard]] bool http_get_bytes(const std::string& url, std::string& body, std::string& error);

// "remote_" + hex hash of the URL's input identity + a suffix taken from the URL.
std::string remote_cache_file_name(const std::string& url);

// Downloads url once into cache_dir (a cached file is reused as it is) and
// describes it as a remote InputSource.
[[nodiscard]] bool materialize_remote_input(const std::string& url, const std::string& cache_dir,
                                            InputSource& source, std::string& error);
