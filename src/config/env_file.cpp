// Reading .env files and applying their keys to either settings record.
#include "config/env_file.hpp"

#include <cstdint>
#include <fstream>
#include <string_view>

#include "config/convert.hpp"
#include "config/settings.hpp"

EnvMap read_env_file(const std::string& path) {
    EnvMap env;
    std::ifstream in(path, std::ios::binary);
    if (!in) return env;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::string_view view(line);
        if (first && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
        first = false;
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        view = trim_ascii_whitespace(view);
        if (view.empty() || view.front() == '#') continue;
        const std::size_t eq = view.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_ascii_whitespace(view.substr(0, eq));
        std::string_view value = trim_ascii_whitespace(view.substr(eq + 1));
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                  (value.front() == '\'' && value.back() == '\''))) {
            value = value.substr(1, value.size() - 2);
        }
        env[std::string(key)] = std::string(value);
    }
    return env;
}

std::vector<std::string> apply_env_overrides(Config& config, const EnvMap& env) {
    std::vector<std::string> warnings;
    for (const Setting<Config>& setting : train_settings()) {
        for (const char* key : setting.env_keys) {
            const auto it = key ? env.find(key) : env.end();
            if (it == env.end()) continue;
            const ValueCheck check = set_from_text(setting, config, it->second, ValueSource::env_file);
            if (check != ValueCheck::ok) {
                warnings.push_back("ignoring " + it->first + "=" + it->second + ": " + refusal_reason(setting, check));
            }
        }
    }
    return warnings;
}

namespace skeinwork::tokenize {

void fill_from_env(Args& args, const EnvMap& env) {
    for (const Setting<Args>& setting : settings()) {
        const auto* member = std::get_if<std::string Args::*>(&setting.field);
        if (!member || !(args.**member).empty()) continue;
        for (const char* key : setting.env_keys) {
            const auto it = key ? env.find(key) : env.end();
            if (it != env.end() && !it->second.empty()) {
                args.**member = it->second;
                break;
            }
        }
    }
}

}  // namespace skeinwork::tokenize
