// The .env reader (KEY=value lines) and the .env steps of both settings tables.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "config/tokenize_args.hpp"

using EnvMap = std::unordered_map<std::string, std::string>;

// Never fails: a missing or unreadable file gives an empty map.
EnvMap read_env_file(const std::string& path);

// Copies the training keys of env into config, converting each; where two keys
// set one field the later key of its row wins. A value that does not convert
// leaves its field as it was and gives one warning line naming the key, for
// the caller to print.
std::vector<std::string> apply_env_overrides(Config& config, const EnvMap& env);

namespace skeinwork::tokenize {
// Fills each empty input field (data_glob, data_list) from the first of its
// keys that has a value; arguments always win over the .env file.
void fill_from_env(Args& args, const EnvMap& env);
}  // namespace skeinwork::tokenize
