// The .env reader (KEY=value lines) and the training key table applied to a Config.
#pragma once

#include <string>
#include <unordered_map>

#include "config/config.hpp"

using EnvMap = std::unordered_map<std::string, std::string>;

// Never fails: a missing or unreadable file gives an empty map.
EnvMap read_env_file(const std::string& path);

// Copies the recognised training keys of env into config, converting each;
// a value that does not convert leaves its field as it was.
void apply_env_overrides(Config& config, const EnvMap& env);
