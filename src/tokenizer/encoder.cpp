// Loading a TokenizerEncoder from tokenizer.json and its vocabulary queries.
#include "tokenizer/encoder.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <utility>

#include "text/utf8.hpp"

namespace skeinwork::tokenize {
namespace {
// Every successful load gets its own number so caches can tell encoders apart.
std::atomic<std::uint64_t> g_load_generation{0};
}  // namespace

std::string read_file_all(const std::string& path) {
    // A directory opens like a file on Linux and seeking to its end can report
    // an absurd size, so the size is only a hint for regular files and the
    // content is read in chunks until the stream stops.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string content;
    if (std::filesystem::is_regular_file(path, ec)) {
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec) content.reserve(static_cast<std::size_t>(size));
    }
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return content;
}

TokenizerEncoder::TokenizerEncoder() {
    byte_to_unicode = build_byte_to_unicode_str(build_byte_to_unicode_cp());
}

std::uint32_t TokenizerEncoder::ensure_symbol(std::string_view text) {
    if (auto it = symbol_ids.find(text); it != symbol_ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(symbol_texts.size());
    symbol_texts.emplace_back(text);
    symbol_ids.emplace(std::string(text), id);
    return id;
}

void TokenizerEncoder::prepare_bpe(const TokenizerData& data) {
    const std::size_t expected = vocab.size() + data.merges.size() + 256;
    symbol_texts.reserve(expected);
    symbol_ids.reserve(expected);
    merge_ranks.reserve(data.merges.size() * 13 / 10 + 8);
    if (!whitespace_pretokenizer) {
        // Byte b is symbol b, which lets encoding skip building the byte-level text.
        for (const auto& s : byte_to_unicode) ensure_symbol(s);
    }
    for (const auto& entry : vocab) ensure_symbol(entry.first);
    std::string joined;
    std::vector<detail::BpeMatcher::Merge> merges;
    merges.reserve(data.merges.size());
    for (std::size_t i = 0; i < data.merges.size(); ++i) {
        const auto& [left, right] = data.merges[i];
        const std::uint32_t l = ensure_symbol(left);
        const std::uint32_t r = ensure_symbol(right);
        joined.assign(left).append(right);
        const std::uint32_t m = ensure_symbol(joined);
        // The first occurrence of a pair keeps its rank.
        const bool first = merge_ranks.try_emplace(pair_key(l, r), MergeInfo{static_cast<std::uint32_t>(i), m}).second;
        merges.push_back({l, r, first ? m : detail::BpeMatcher::kNone});
    }
    merge_table_.build(merge_ranks);
    // The units a piece is first cut into: the 256 bytes, or in whitespace
    // mode every symbol of one well-formed code point.
    std::vector<std::pair<std::uint32_t, std::string>> units;
    if (!whitespace_pretokenizer) {
        for (std::uint32_t b = 0; b < 256; ++b) units.emplace_back(b, std::string(1, static_cast<char>(b)));
    } else {
        for (std::uint32_t s = 0; s < symbol_texts.size(); ++s) {
            const std::string& text = symbol_texts[s];
            std::size_t pos = 0;
            std::uint32_t cp = 0;
            if (!text.empty() && next_codepoint(text, pos, cp) && pos == text.size() &&
                reencodes_identically(text, 0, pos, cp)) {
                units.emplace_back(s, text);
            }
        }
    }
    if (!matcher_.build(symbol_texts.size(), units, merges, merge_table_)) matcher_ = detail::BpeMatcher();
    symbol_vocab_ids_.assign(symbol_texts.size(), kNoId);
    for (std::size_t s = 0; s < symbol_texts.size(); ++s) {
        if (auto it = vocab.find(symbol_texts[s]); it != vocab.end()) symbol_vocab_ids_[s] = it->second;
    }
}

void TokenizerEncoder::prepare_unigram(const TokenizerData& data) {
    std::vector<std::pair<std::string, double>> from_object;
    const std::vector<std::pair<std::string, double>>* source = &data.unigram_pieces;
    if (data.unigram_pieces.empty()) {
        // Object-form vocabulary: every token is a piece of score -1, by ascending id.
        std::vector<std::pair<std::uint32_t, const std::string*>> by_id;
        by_id.reserve(vocab.size());
        for (const auto& [token, id] : vocab) by_id.emplace_back(id, &token);
        std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        });
        from_object.reserve(by_id.size());
        for (const auto& [id, token] : by_id) from_object.emplace_back(*token, -1.0);
        source = &from_object;
    }
    unigram_entries.reserve(source->size());
    for (const auto& [piece, score] : *source) {
        auto it = vocab.find(piece);
        if (it == vocab.end()) continue;
        std::vector<std::string> chars = split_codepoints_utf8(piece);
        if (chars.empty()) continue;
        unigram_entries.push_back(UnigramEntry{piece, std::move(chars), score, it->second});
    }
    for (std::size_t k = 0; k < unigram_entries.size(); ++k) {
        unigram_index[unigram_entries[k].chars.front()].push_back(static_cast<std::uint32_t>(k));
    }
    for (auto it = unigram_index.begin(); it != unigram_index.end(); ++it) {
        auto& list = it.value();
        std::stable_sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
            return unigram_entries[a].chars.size() > unigram_entries[b].chars.size();
        });
    }
    // The trie walks the re-encoded piece text byte by byte. Pieces sharing a
    // text keep the best score, which is the one the lattice would pick anyway.
    unigram_terminal_.assign(1, -1);
    std::string text;
    for (std::size_t k = 0; k < unigram_entries.size(); ++k) {
        const auto& e = unigram_entries[k];
        text.clear();
        for (const auto& c : e.chars) text += c;
        std::uint32_t node = 0;
        for (const char ch : text) {
            const std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(ch);
            auto found = unigram_trie_.find(key);
            if (found == unigram_trie_.end()) {
                const auto child = static_cast<std::uint32_t>(unigram_terminal_.size());
                unigram_terminal_.push_back(-1);
                unigram_trie_.emplace(key, child);
                node = child;
            } else {
                node = found->second;
            }
        }
        std::int32_t& slot = unigram_terminal_[node];
        if (slot < 0 || unigram_entries[static_cast<std::size_t>(slot)].score < e.score) {
            slot = static_cast<std::int32_t>(k);
        }
    }
}

void TokenizerEncoder::prepare_lookups() {
    tokens_by_id.assign(vocab.size(), std::string());
    for (const auto& [token, id] : vocab) {
        if (id < tokens_by_id.size()) tokens_by_id[id] = token;
        max_token_bytes_ = std::max(max_token_bytes_, token.size());
    }
    for (unsigned b = 0; b < 256; ++b) {
        std::size_t pos = 0;
        std::uint32_t cp = 0;
        next_codepoint(byte_to_unicode[b], pos, cp);
        unicode_to_byte[cp] = static_cast<std::uint8_t>(b);
    }
    for (const char* name : {"<unk>", "<s>", "</s>", "<pad>", "<cls>", "<sep>"}) {
        if (auto it = vocab.find(std::string_view(name)); it != vocab.end()) special_ids.insert(it->second);
    }
    decoded_by_id_.resize(tokens_by_id.size());
    for (std::size_t id = 0; id < tokens_by_id.size(); ++id) {
        std::string_view text = tokens_by_id[id];
        // "##" marks word-internal WordPiece pieces only: in a BPE vocabulary
        // it is text ("##" is a common merge in code and Markdown) and decodes
        // as such, so decoding gives every encoded text back.
        if (model_kind == ModelKind::WordPiece && text.size() >= 2 && text[0] == '#' && text[1] == '#') {
            text.remove_prefix(2);
        }
        decoded_by_id_[id] = whitespace_pretokenizer ? std::string(text) : byte_level_decode(text);
    }
}

bool TokenizerEncoder::load(const std::string& path, std::string& error) {
    const std::string content = read_file_all(path);
    if (content.empty()) {
        error = "failed to read tokenizer file: " + path;
        return false;
    }
    TokenizerData data;
    if (!detail::parse_tokenizer_json_content(content, data)) {
        error = "failed to parse tokenizer.json: " + path;
        return false;
    }
    // Built aside and swapped in, so a failure can never leave a half-loaded encoder.
    TokenizerEncoder fresh;
    fresh.vocab = std::move(data.vocab);
    fresh.model_kind = data.model_kind;
    fresh.whitespace_pretokenizer = data.whitespace_pretokenizer;
    fresh.continuing_subword_prefix =
        data.continuing_subword_prefix.empty() ? std::string("##") : data.continuing_subword_prefix;
    fresh.unk_token = data.unk_token;
    if (!fresh.unk_token.empty()) {
        if (auto it = fresh.vocab.find(fresh.unk_token); it != fresh.vocab.end()) {
            fresh.has_unk = true;
            fresh.unk_id = it->second;
        }
    }
    if (fresh.model_kind == ModelKind::BPE) fresh.prepare_bpe(data);
    else if (fresh.model_kind == ModelKind::Unigram) fresh.prepare_unigram(data);
    fresh.prepare_lookups();
    fresh.generation_ = ++g_load_generation;
    *this = std::move(fresh);
    return true;
}

std::string TokenizerEncoder::model_name() const {
    switch (model_kind) {
        case ModelKind::BPE: return "BPE";
        case ModelKind::WordPiece: return "WordPiece";
        default: return "Unigram";
    }
}

bool TokenizerEncoder::token_to_id(std::string_view token, std::uint32_t& id) const {
    auto it = vocab.find(token);
    if (it == vocab.end()) return false;
    id = it->second;
    return true;
}

std::string TokenizerEncoder::id_to_token(std::uint32_t id) const {
    return id < tokens_by_id.size() ? tokens_by_id[id] : std::string();
}

}  // namespace skeinwork::tokenize
