// Remote (HTTP/HTTPS) inputs: downloads into memory and into a local cache directory.
#pragma once

#include <string>

#include "inputs/input_source.hpp"

// GET url; the whole body lands in body. False with a message on any failure.
[[nodiscard]] bool http_get_bytes(const std::string& url, std::string& body, std::string& error);

// "remote_" + hex hash of the URL's input identity + a suffix taken from the URL.
std::string remote_cache_file_name(const std::string& url);

// Downloads url once into cache_dir (a cached file is reused as it is) and
// describes it as a remote InputSource. The body goes to a hidden temporary file
// in cache_dir and is renamed to its cache name only once complete, so a failed
// or interrupted download never leaves a file that a later run would trust.
[[nodiscard]] bool materialize_remote_input(const std::string& url, const std::string& cache_dir,
                                            InputSource& source, std::string& error);

// The cache directory of the Python tensor helper: <system temp>/skeinwork_cpp/remote_inputs.
// It lives where every user of the machine can create files, so callers must run
// prepare_private_cache_dir on it before resolving inputs into it.
std::string shared_temp_remote_cache_dir();

// Makes dir safe to cache downloads in on a multi-user machine: creates missing
// directories with mode 0700 and refuses (naming the path) unless dir is a real
// directory, not a link, owned by the current user with no group or other access,
// and no directory above it can be changed by another user. From then on
// materialize_remote_input checks dir again on every use and never follows a
// symbolic link at a cache name inside it.
[[nodiscard]] bool prepare_private_cache_dir(const std::string& dir, std::string& error);
