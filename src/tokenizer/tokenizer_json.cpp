// Single-pass tokenizer.json scanner. Every length is checked against what
// remains of the document; nesting deeper than kMaxDepth fails the document.
#include "tokenizer/tokenizer_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "text/json_escape.hpp"
#include "text/pretokenize.hpp"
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

    // A true or false literal; anything else is left unread.
    bool read_bool(bool& value) {
        const char c = peek();
        if (c == 't' && literal("true")) {
            value = true;
            return true;
        }
        if (c == 'f' && literal("false")) {
            value = false;
            return true;
        }
        return false;
    }

    // A value that may be a plain unsigned integer: has_value is set when it
    // is one (saturating far above any real count), and any other value is
    // skipped as before, so documents that loaded without the key still load.
    bool read_optional_count(std::uint64_t& value, bool& has_value) {
        has_value = false;
        if (!is_digit(peek())) return skip_value(2);
        const std::size_t start = pos_;
        if (!skip_number()) return false;
        const std::string_view text = s_.substr(start, pos_ - start);
        std::uint64_t acc = 0;
        for (const char c : text) {
            if (!is_digit(c)) return true;
            acc = std::min<std::uint64_t>(acc * 10 + static_cast<std::uint64_t>(c - '0'), 1ull << 40);
        }
        value = acc;
        has_value = true;
        return true;
    }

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

// What the reader needs beyond TokenizerData to judge the document at the end.
struct ReadState {
    std::size_t model_entries = 0;  // vocabulary entries given by the model itself
    bool has_unk_id = false;        // model.unk_id, as a plain unsigned integer
    std::uint64_t unk_id = 0;
};

bool read_vocab_array(Scanner& sc, TokenizerData& data, ReadState& state) {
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
            ++state.model_entries;
        }
        return true;
    });
}

bool read_vocab_object(Scanner& sc, TokenizerData& data, ReadState& state) {
    return sc.for_each_member(1, [&](const std::string& token) {
        std::uint32_t id = 0;
        if (!sc.read_uint32(id)) return false;
        data.vocab.insert_or_assign(token, id);
        ++state.model_entries;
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

bool read_model(Scanner& sc, TokenizerData& data, ReadState& state) {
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
            if (c == '{') return read_vocab_object(sc, data, state);
            if (c == '[') return read_vocab_array(sc, data, state);
            return false;
        }
        if (key == "merges") return sc.peek() == '[' && read_merges(sc, data);
        // Other writers spell "not set" as null here; it keeps the current value
        // rather than making their files unreadable.
        if (key == "unk_token") return sc.read_null() || sc.read_string(data.unk_token);
        if (key == "continuing_subword_prefix") {
            return sc.read_null() || sc.read_string(data.continuing_subword_prefix);
        }
        if (key == "unk_id") return sc.read_optional_count(state.unk_id, state.has_unk_id);
        if (key == "max_input_chars_per_word") {
            std::uint64_t limit = 0;
            bool has_limit = false;
            if (!sc.read_optional_count(limit, has_limit)) return false;
            if (has_limit) data.max_input_chars_per_word = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xFFFFFFFFu));
            return true;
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

// The members of a pre-tokenizer, normalizer or post-processor object that
// tell whether the encoder can honour it. Values of other kinds than these
// members normally take are skipped, never an error.
struct PartInfo {
    std::string type;
    bool has_type = false;
    std::string regex;  // pattern.Regex
    bool has_regex = false;
    std::string behavior;
    bool invert = false;
    bool use_regex = true;
    bool add_prefix_space = false;
    bool adds_tokens = false;     // a post-processor template names a special token
    std::vector<PartInfo> items;  // a Sequence's members (one level)
};

// nested: an element of a Sequence, whose members are read but not its own
// items. strict_type: a type member that is not a string fails the document
// (the pre-tokenizer's rule); elsewhere it is skipped.
bool read_part(Scanner& sc, PartInfo& part, int depth, bool nested, bool strict_type) {
    return sc.for_each_member(depth, [&](const std::string& key) {
        if (key == "type") {
            if (strict_type) {
                if (!sc.read_string(part.type)) return false;
                part.has_type = true;
                return true;
            }
            if (sc.peek() != '"') return sc.skip_value(depth + 1);
            part.has_type = true;
            return sc.read_string(part.type);
        }
        if (key == "pattern" && sc.peek() == '{') {
            return sc.for_each_member(depth + 1, [&](const std::string& kind) {
                if (kind != "Regex" || sc.peek() != '"') return sc.skip_value(depth + 2);
                part.has_regex = true;
                return sc.read_string(part.regex);
            });
        }
        if (key == "behavior" && sc.peek() == '"') return sc.read_string(part.behavior);
        if (key == "invert") return sc.read_bool(part.invert) || sc.skip_value(depth + 1);
        if (key == "use_regex") return sc.read_bool(part.use_regex) || sc.skip_value(depth + 1);
        if (key == "add_prefix_space") return sc.read_bool(part.add_prefix_space) || sc.skip_value(depth + 1);
        if (!nested && (key == "pretokenizers" || key == "processors" || key == "normalizers") && sc.peek() == '[') {
            return sc.for_each_element(depth + 1, [&] {
                part.items.emplace_back();
                if (sc.peek() != '{') return sc.skip_value(depth + 2);
                return read_part(sc, part.items.back(), depth + 2, true, false);
            });
        }
        // A template's pieces: {"SpecialToken": ...} adds a token, {"Sequence": ...} is the text.
        if (key == "single" && sc.peek() == '[') {
            return sc.for_each_element(depth + 1, [&] {
                if (sc.peek() != '{') return sc.skip_value(depth + 2);
                return sc.for_each_member(depth + 2, [&](const std::string& piece) {
                    if (piece == "SpecialToken") part.adds_tokens = true;
                    return sc.skip_value(depth + 3);
                });
            });
        }
        return sc.skip_value(depth + 1);
    });
}

// "Sequence(Split, ByteLevel)" for a sequence, else the type.
std::string describe_part(const PartInfo& part) {
    std::string out = part.has_type ? part.type : std::string("(no type)");
    if (part.type != "Sequence") return out;
    out += '(';
    for (std::size_t i = 0; i < part.items.size(); ++i) {
        if (i != 0) out += ", ";
        out += part.items[i].has_type ? part.items[i].type : std::string("?");
    }
    out += ')';
    return out;
}

// The splitter our own non-byte-level files carry: words between runs of our whitespace.
bool is_whitespace_split(const PartInfo& p) {
    return p.type == "Split" && p.has_regex && p.regex == whitespace_run_pattern() && p.behavior == "Removed" &&
           !p.invert;
}

// The pre-tokenizer our byte-level files carry: our pre-tokens, then the byte
// alphabet with no expression of its own.
bool is_byte_level_sequence(const PartInfo& p) {
    if (p.type != "Sequence" || p.items.size() != 2) return false;
    const PartInfo& split = p.items[0];
    const PartInfo& bytes = p.items[1];
    return split.type == "Split" && split.has_regex && split.regex == pretoken_pattern() &&
           split.behavior == "Isolated" && !split.invert && bytes.type == "ByteLevel" && !bytes.use_regex &&
           !bytes.add_prefix_space;
}

bool read_pre_tokenizer(Scanner& sc, TokenizerData& data) {
    if (sc.peek() != '{') {
        if (sc.peek() == 'n') data.ignored_pre_tokenizer.clear();
        return sc.skip_value(1);
    }
    PartInfo part;
    if (!read_part(sc, part, 1, false, true)) return false;
    data.ignored_pre_tokenizer.clear();
    if (!part.has_type) return true;
    if (part.type == "ByteLevel" || is_byte_level_sequence(part)) {
        data.whitespace_pretokenizer = false;
        // A bare ByteLevel splits by its own expression (GPT-2's unless told
        // otherwise) and may add a leading space; we split at whitespace only.
        if (part.type == "ByteLevel" && (part.use_regex || part.add_prefix_space)) {
            data.ignored_pre_tokenizer = std::string("ByteLevel (") + (part.use_regex ? "use_regex" : "") +
                                         (part.use_regex && part.add_prefix_space ? ", " : "") +
                                         (part.add_prefix_space ? "add_prefix_space" : "") + ")";
        }
    } else if (part.type == "Whitespace" || part.type == "WhitespaceSplit" || is_whitespace_split(part)) {
        data.whitespace_pretokenizer = true;
    } else {
        data.ignored_pre_tokenizer = describe_part(part);
    }
    return true;
}

bool read_normalizer(Scanner& sc, TokenizerData& data) {
    if (sc.peek() != '{') {
        if (sc.peek() == 'n') data.ignored_normalizer.clear();
        return sc.skip_value(1);
    }
    PartInfo part;
    if (!read_part(sc, part, 1, false, false)) return false;
    data.ignored_normalizer = describe_part(part);
    return true;
}

// Only post-processors that add tokens change the ids; one that only moves
// offsets (ByteLevel) or whose template adds nothing is harmless.
bool post_processor_adds_tokens(const PartInfo& part) {
    if (part.type == "ByteLevel") return false;
    if (part.type == "TemplateProcessing") return part.adds_tokens;
    if (part.type == "Sequence") {
        // Items carry no items of their own, so this goes one level deep.
        return std::any_of(part.items.begin(), part.items.end(), post_processor_adds_tokens);
    }
    return true;
}

bool read_post_processor(Scanner& sc, TokenizerData& data) {
    if (sc.peek() != '{') {
        if (sc.peek() == 'n') data.ignored_post_processor.clear();
        return sc.skip_value(1);
    }
    PartInfo part;
    if (!read_part(sc, part, 1, false, false)) return false;
    data.ignored_post_processor = post_processor_adds_tokens(part) ? describe_part(part) : std::string();
    return true;
}

// A Unigram model names its unknown piece by position; turns that into the
// piece's text. False when the position names no piece.
bool resolve_unigram_unk(const ReadState& state, TokenizerData& data) {
    if (!data.unigram_pieces.empty()) {
        if (state.unk_id >= data.unigram_pieces.size()) return false;
        data.unk_token = data.unigram_pieces[static_cast<std::size_t>(state.unk_id)].first;
        return true;
    }
    for (const auto& [token, id] : data.vocab) {
        if (id == state.unk_id) {
            data.unk_token = token;
            return true;
        }
    }
    return false;
}

void count_shared_ids(TokenizerData& data) {
    std::vector<std::pair<std::uint32_t, const std::string*>> by_id;
    by_id.reserve(data.vocab.size());
    for (const auto& [token, id] : data.vocab) by_id.emplace_back(id, &token);
    std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    for (std::size_t i = 0; i < by_id.size();) {
        std::size_t end = i + 1;
        while (end < by_id.size() && by_id[end].first == by_id[i].first) ++end;
        if (end - i > 1) {
            if (data.shared_ids == 0) {
                data.first_shared_id = by_id[i].first;
                for (std::size_t k = i; k < end; ++k) data.first_shared_tokens.push_back(*by_id[k].second);
            }
            ++data.shared_ids;
        }
        i = end;
    }
}

}  // namespace

bool parse_tokenizer_json_content(std::string_view content, TokenizerData& data) {
    Scanner sc(content);
    if (sc.peek() != '{') return false;
    ReadState state;
    const bool ok = sc.for_each_member(0, [&](const std::string& key) {
        if (key == "model") return sc.peek() == '{' && read_model(sc, data, state);
        if (key == "added_tokens") return sc.peek() == '[' && read_added_tokens(sc, data);
        if (key == "pre_tokenizer") return read_pre_tokenizer(sc, data);
        if (key == "normalizer") return read_normalizer(sc, data);
        if (key == "post_processor") return read_post_processor(sc, data);
        return sc.skip_value(1);
    });
    if (!ok) return false;
    // Added tokens alone are never found inside text: such a document would
    // encode every text to nothing.
    if (state.model_entries == 0) return false;
    for (const auto& [token, id] : data.added_tokens) data.vocab.insert_or_assign(token, id);
    if (data.model_kind == ModelKind::Unigram && state.has_unk_id && !resolve_unigram_unk(state, data)) return false;
    // These models turn every word they cannot spell into the unknown token;
    // without it in the vocabulary such words would silently disappear.
    if (data.model_kind == ModelKind::WordPiece || data.model_kind == ModelKind::Unigram) {
        const bool unk_missing = !data.unk_token.empty() && !data.vocab.contains(data.unk_token);
        if (unk_missing || (data.model_kind == ModelKind::WordPiece && data.unk_token.empty())) return false;
    }
    count_shared_ids(data);
    return !data.vocab.empty();
}

std::vector<std::string> describe_load_warnings(const TokenizerData& data, const std::string& path) {
    std::vector<std::string> out;
    const std::pair<const char*, const std::string*> parts[] = {{"normalizer", &data.ignored_normalizer},
                                                                {"pre_tokenizer", &data.ignored_pre_tokenizer},
                                                                {"post_processor", &data.ignored_post_processor}};
    for (const auto& [name, type] : parts) {
        if (!type->empty()) out.push_back("ignoring " + std::string(name) + " " + *type + " in tokenizer.json: " + path);
    }
    if (data.shared_ids != 0) {
        std::string tokens;
        for (std::size_t i = 0; i < data.first_shared_tokens.size() && i < 4; ++i) {
            tokens += i == 0 ? "\"" : ", \"";
            tokens += json_escape(data.first_shared_tokens[i]);
            tokens += '"';
        }
        if (data.first_shared_tokens.size() > 4) tokens += ", ...";
        out.push_back(std::to_string(data.shared_ids) + (data.shared_ids == 1 ? " id is" : " ids are") +
                      " shared by several tokens (id " + std::to_string(data.first_shared_id) + ": " + tokens +
                      ") in tokenizer.json: " + path);
    }
    return out;
}

}  // namespace skeinwork::tokenize::detail
