// Single-pass tokenizer.json scanner. Every length is checked against what
// remains of the document; nesting deeper than kMaxDepth fails the document.
#include "tokenizer/tokenizer_json.hpp"

#include <charconv>
#include <cstring>

#include "text/utf8.hpp"

namespace skeinwork::tokenize::detail {
namespace {

// Real documents nest a handful of levels; the bound only stops hostile input
// from exhausting the stack.
constexpr int kMaxDepth = 128;

inline bool is_ws(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    void ws() {
        while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
    }
    // Skips whitespace and reports the next byte without consuming it (0 at the end).
    char peek() {
        ws();
        return pos_ < s_.size() ? s_[pos_] : '\0';
    }
    bool at_end() {
        ws();
        return pos_ >= s_.size();
    }
    bool eat(char c) {
        if (peek() == c && pos_ < s_.size()) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Reads a string starting at the next non-whitespace byte, which must be a quote.
    bool read_string(std::string& out) {
        out.clear();
        if (peek() != '"' || at_end()) return false;
        ++pos_;
        const std::size_t n = s_.size();
        while (pos_ < n) {
            std::size_t run = pos_;
            while (run < n && s_[run] != '"' && s_[run] != '\\') ++run;
            out.append(s_.data() + pos_, run - pos_);
            pos_ = run;
            if (pos_ >= n) return false;
            if (s_[pos_] == '"') {
                ++pos_;
                return true;
            }
            // Backslash: an escape needs at least one more byte.
            if (pos_ + 1 >= n) return false;
            const char e = s_[pos_ + 1];
            pos_ += 2;
            switch (e) {
                case 'b': out.push_back('\x08'); break;
                case 'f': out.push_back('\x0C'); break;
                case 'n': out.push_back('\x0A'); break;
                case 'r': out.push_back('\x0D'); break;
                case 't': out.push_back('\x09'); break;
                case 'u': {
                    std::uint32_t v = 0;
                    if (!read_hex4(pos_, v)) return false;
                    pos_ += 4;
                    if (v >= 0xD800 && v <= 0xDBFF && n - pos_ >= 6 && s_[pos_] == '\\' &&
                        s_[pos_ + 1] == 'u') {
                        std::uint32_t low = 0;
                        if (read_hex4(pos_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                            v = (v << 10) + low - 0x35FDC00u;
                            pos_ += 6;
                        }
                    }
                    append_utf8(v, out);
                    break;
                }
                default: out.push_back(e); break;  // quote, backslash, slash and anything else
            }
        }
        return false;
    }

    // Unsigned decimal id; rejects anything above 32 bits as soon as it is seen.
    bool read_uint32(std::uint32_t& v) {
        ws();
        if (pos_ >= s_.size() || !is_digit(s_[pos_])) return false;
        std::uint64_t acc = 0;
        while (pos_ < s_.size() && is_digit(s_[pos_])) {
            acc = acc * 10 + static_cast<std::uint64_t>(s_[pos_] - '0');
            if (acc > 0xFFFFFFFFull) return false;
            ++pos_;
        }
        v = static_cast<std::uint32_t>(acc);
        return true;
    }

    // Unigram score: scans sign, digits, fraction and exponent, converts the
    // longest valid prefix. Returns false when the item cannot be a number at
    // all; has_value is false when nothing convertible was found.
    bool read_score(double& value, bool& has_value) {
        has_value = false;
        ws();
        if (pos_ >= s_.size()) return false;
        const char c0 = s_[pos_];
        if (!(c0 == '+' || c0 == '-' || c0 == '.' || c0 == 'e' || c0 == 'E' || is_digit(c0))) return false;
        const std::size_t start = pos_;
        const std::size_t n = s_.size();
        if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        while (pos_ < n && is_digit(s_[pos_])) ++pos_;
        if (pos_ + 1 < n && s_[pos_] == '.' && is_digit(s_[pos_ + 1])) {
            ++pos_;
            while (pos_ < n && is_digit(s_[pos_])) ++pos_;
        }
        if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            while (pos_ < n && is_digit(s_[pos_])) ++pos_;
        }
        std::string_view text = s_.substr(start, pos_ - start);
        // from_chars takes no leading plus; a minus may remain.
        if (!text.empty() && text[0] == '+') text.remove_prefix(1);
        if (text.empty() || text[0] == '+') return true;
        double v = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec == std::errc() && res.ptr != text.data()) {
            value = v;
            has_value = true;
        } else if (res.ec == std::errc::result_out_of_range && res.ptr != text.data()) {
            // Overflowing scores still parse; keep the sign-correct extreme.
            value = text[0] == '-' ? -1e308 : 1e308;
            has_value = true;
        }
        return true;
    }

    bool skip_value(int depth) {
        if (depth > kMaxDepth) return false;
        const char c = peek();
        if (pos_ >= s_.size()) return false;
        if (c == '"') return read_string(scratch_);
        if (c == '{') {
            return for_each_member(depth, [&](const std::string&) { return skip_value(depth + 1); });
        }
        if (c == '[') return for_each_element(depth, [&] { return skip_value(depth + 1); });
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        return skip_number();
    }

    // At an opening brace: calls on_member(key) with the position at the
    // value; the callback must consume the value. Accepts a trailing comma.
    template <class F>
    bool for_each_member(int depth, F&& on_member) {
        if (depth > kMaxDepth) return false;
        if (!eat('{')) return false;
        std::string key;
        for (;;) {
            const char c = peek();
            if (pos_ >= s_.size()) return false;
            if (c == '}') {
                ++pos_;
                return true;
            }
            if (!read_string(key)) return false;
            if (!eat(':')) return false;
            if (!on_member(key)) return false;
            const char d = peek();
            if (pos_ >= s_.size()) return false;
            ++pos_;
            if (d == '}') return true;
            if (d != ',') return false;
        }
    }

    // At an opening bracket: calls on_element() with the position at each element.
    template <class F>
    bool for_each_element(int depth, F&& on_element) {
        if (depth > kMaxDepth) return false;
        if (!eat('[')) return false;
        for (;;) {
            const char c = peek();
            if (pos_ >= s_.size()) return false;
            if (c == ']') {
                ++pos_;
                return true;
            }
            if (!on_element()) return false;
            const char d = peek();
            if (pos_ >= s_.size()) return false;
            ++pos_;
            if (d == ']') return true;
            if (d != ',') return false;
        }
    }

    bool read_null() { return peek() == 'n' && literal("null"); }

    std::size_t pos() const { return pos_; }
    void advance() { ++pos_; }

private:
    bool read_hex4(std::size_t at, std::uint32_t& v) const {
        if (s_.size() - at < 4 || at > s_.size()) return false;
        v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int h = hex_value(s_[at + i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        return true;
    }

    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool skip_number() {
        const std::size_t n = s_.size();
        if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        bool digits = false;
        while (pos_ < n && is_digit(s_[pos_])) {
            ++pos_;
            digits = true;
        }
        if (pos_ < n && s_[pos_] == '.') {
            ++pos_;
            while (pos_ < n && is_digit(s_[pos_])) {
                ++pos_;
                digits = true;
            }
        }
        if (!digits) return false;
        if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            while (pos_ < n && is_digit(s_[pos_])) ++pos_;
        }
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string scratch_;
};

bool read_vocab_array(Scanner& sc, TokenizerData& data) {
    std::uint32_t next_id = 0;
    std::string piece;
    return sc.for_each_element(1, [&] {
        if (sc.peek() != '[') return sc.skip_value(3);
        sc.advance();
        if (!sc.read_string(piece)) return false;
        double score = 0;
        bool has_score = true;
        if (sc.eat(',')) {
            if (sc.peek() == ']') {
                // A trailing comma after the piece: no second item, score 0.
            } else {
                if (!sc.read_score(score, has_score)) return false;
                while (sc.eat(',')) {
                    if (sc.peek() == ']') break;
                    if (!sc.skip_value(4)) return false;
                }
            }
        }
        if (!sc.eat(']')) return false;
        if (!piece.empty() && has_score) {
            data.vocab.insert_or_assign(piece, next_id);
            data.unigram_pieces.emplace_back(piece, score);
            ++next_id;
        }
        return true;
    });
}

bool read_vocab_object(Scanner& sc, TokenizerData& data) {
    return sc.for_each_member(1, [&](const std::string& token) {
        std::uint32_t id = 0;
        if (!sc.read_uint32(id)) return false;
        data.vocab.insert_or_assign(token, id);
        return true;
    });
}

bool read_merges(Scanner& sc, TokenizerData& data) {
    std::string a;
    std::string b;
    return sc.for_each_element(1, [&] {
        const char c = sc.peek();
        if (c == '"') {
            if (!sc.read_string(a)) return false;
            const std::size_t space = a.find(' ');
            if (space == std::string::npos || space + 1 == a.size()) return true;
            data.merges.emplace_back(a.substr(0, space), a.substr(space + 1));
            return true;
        }
        if (c != '[') return sc.skip_value(3);
        sc.advance();
        if (!sc.read_string(a)) return false;
        b.clear();
        bool have_second = false;
        if (sc.eat(',') && sc.peek() != ']') {
            if (!sc.read_string(b)) return false;
            have_second = true;
            while (sc.eat(',')) {
                if (sc.peek() == ']') break;
                if (!sc.skip_value(4)) return false;
            }
        }
        if (!sc.eat(']')) return false;
        if (have_second && !a.empty() && !b.empty()) data.merges.emplace_back(a, b);
        return true;
    });
}

bool read_model(Scanner& sc, TokenizerData& data) {
    std::string text;
    return sc.for_each_member(1, [&](const std::string& key) {
        if (key == "type") {
            if (!sc.read_string(text)) return false;
            if (text == "BPE") data.model_kind = ModelKind::BPE;
            else if (text == "WordPiece") data.model_kind = ModelKind::WordPiece;
            else if (text == "Unigram") data.model_kind = ModelKind::Unigram;
            return true;
        }
        if (key == "vocab") {
            const char c = sc.peek();
            if (c == '{') return read_vocab_object(sc, data);
            if (c == '[') return read_vocab_array(sc, data);
            return false;
        }
        if (key == "merges") return sc.peek() == '[' && read_merges(sc, data);
        // Other writers spell "not set" as null here; it keeps the current value
        // rather than making their files unreadable.
        if (key == "unk_token") return sc.read_null() || sc.read_string(data.unk_token);
        if (key == "continuing_subword_prefix") {
            return sc.read_null() || sc.read_string(data.continuing_subword_prefix);
        }
        return sc.skip_value(2);
    });
}

bool read_added_tokens(Scanner& sc, TokenizerData& data) {
    std::string content;
    return sc.for_each_element(1, [&] {
        if (sc.peek() != '{') return sc.skip_value(2);
        bool has_content = false;
        bool has_id = false;
        std::uint32_t id = 0;
        const bool ok = sc.for_each_member(2, [&](const std::string& key) {
            if (key == "content") {
                if (!sc.read_string(content)) return false;
                has_content = true;
                return true;
            }
            if (key == "id") {
                if (!sc.read_uint32(id)) return false;
                has_id = true;
                return true;
            }
            return sc.skip_value(3);
        });
        if (!ok) return false;
        if (has_content && has_id) data.added_tokens.insert_or_assign(content, id);
        return true;
    });
}

bool read_pre_tokenizer(Scanner& sc, TokenizerData& data) {
    if (sc.peek() != '{') return sc.skip_value(1);
    std::string text;
    return sc.for_each_member(1, [&](const std::string& key) {
        if (key != "type") return sc.skip_value(2);
        if (!sc.read_string(text)) return false;
        if (text == "ByteLevel") data.whitespace_pretokenizer = false;
        else if (text == "Whitespace" || text == "WhitespaceSplit") data.whitespace_pretokenizer = true;
        return true;
    });
}

}  // namespace

bool parse_tokenizer_json_content(std::string_view content, TokenizerData& data) {
    Scanner sc(content);
    if (sc.peek() != '{') return false;
    const bool ok = sc.for_each_member(0, [&](const std::string& key) {
        if (key == "model") return sc.peek() == '{' && read_model(sc, data);
        if (key == "added_tokens") return sc.peek() == '[' && read_added_tokens(sc, data);
        if (key == "pre_tokenizer") return read_pre_tokenizer(sc, data);
        return sc.skip_value(1);
    });
    if (!ok) return false;
    for (const auto& [token, id] : data.added_tokens) data.vocab.insert_or_assign(token, id);
    return !data.vocab.empty();
}

}  // namespace skeinwork::tokenize::detail
