// JSON string escaping; works on bytes and never validates UTF-8.
#include "text/json_escape.hpp"

void json_escape_append(std::string_view text, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            default:
                if (b < 0x20) {
                    const char esc[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
                    out.append(esc, 6);
                } else {
                    out.push_back(ch);
                }
        }
    }
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    json_escape_append(text, out);
    return out;
}
