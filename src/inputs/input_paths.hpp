// URL tests, file:// conversion and the identity under which an input is
// recognised within a run and across runs.
#pragma once

#include <string>
#include <string_view>

// "http://" or "https://" at the start, letter case ignored.
bool is_remote_http_url(std::string_view s);

// "file://" at the start, letter case ignored.
bool is_file_url(std::string_view s);

// Local path of a file:// URL: "localhost" as host is dropped, "/C:/x"
// becomes "C:/x", then %XX escapes and '+' (a space) are decoded. Any other
// host is kept as the first path component.
std::string file_url_to_path(std::string_view url);

// file:// URLs become their local path and backslashes become '/'; nothing
// else is canonicalised, so "./a" and "a" stay distinct.
std::string normalize_input_id(std::string_view input);

namespace skeinwork::tokenize {
inline std::string normalize_path_for_compare(std::string_view path) { return ::normalize_input_id(path); }
}  // namespace skeinwork::tokenize
