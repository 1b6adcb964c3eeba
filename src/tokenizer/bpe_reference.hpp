// The BPE merge-rank rule written as plainly as it reads: rounds that merge
// every occurrence of the lowest-ranked pair. The tests and the fuzz target
// compare the encoder's BPE against it; nothing else uses it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "text/utf8.hpp"
#include "tokenizer/encoder.hpp"

namespace skeinwork::tokenize::testing {

// The ids of one piece: raw bytes in byte-level mode, a word otherwise.
inline std::vector<std::uint32_t> reference_bpe_ids(const TokenizerEncoder& enc, std::string_view piece) {
    std::vector<std::uint32_t> symbols;
    if (!enc.vocabulary().whitespace_pretokenizer) {
        for (const char c : piece) symbols.push_back(static_cast<unsigned char>(c));
    } else {
        std::size_t pos = 0;
        std::uint32_t cp = 0;
        while (pos < piece.size()) {
            const std::size_t start = pos;
            next_codepoint(piece, pos, cp);
            auto it = enc.bpe().symbol_ids.find(piece.substr(start, pos - start));
            if (it == enc.bpe().symbol_ids.end()) return {};
            symbols.push_back(it->second);
        }
    }
    while (symbols.size() >= 2) {
        const MergeInfo* best = nullptr;
        for (std::size_t j = 0; j + 1 < symbols.size(); ++j) {
            auto it = enc.bpe().merge_ranks.find(TokenizerEncoder::pair_key(symbols[j], symbols[j + 1]));
            if (it != enc.bpe().merge_ranks.end() && (best == nullptr || it->second.rank < best->rank)) best = &it->second;
        }
        if (best == nullptr) break;
        std::vector<std::uint32_t> next;
        for (std::size_t j = 0; j < symbols.size();) {
            if (j + 1 < symbols.size() &&
                enc.bpe().merge_ranks.find(TokenizerEncoder::pair_key(symbols[j], symbols[j + 1])) != enc.bpe().merge_ranks.end() &&
                enc.bpe().merge_ranks.at(TokenizerEncoder::pair_key(symbols[j], symbols[j + 1])).rank == best->rank) {
                next.push_back(best->merged_symbol);
                j += 2;
            } else {
                next.push_back(symbols[j]);
                j += 1;
            }
        }
        symbols.swap(next);
    }
    std::vector<std::uint32_t> ids;
    for (const std::uint32_t s : symbols) {
        std::uint32_t id = 0;
        if (enc.token_to_id(enc.bpe().symbol_texts[s], id)) ids.push_back(id);
        else if (enc.vocabulary().has_unk) ids.push_back(enc.vocabulary().unk_id);
    }
    return ids;
}

// The same piece through the linear search alone, whatever its length (the
// encoder hands it only long pieces); empty when the vocabulary does not qualify.
inline std::vector<std::uint32_t> linear_bpe_ids(const TokenizerEncoder& enc, std::string_view piece) {
    // One scratch for every call, as a thread keeps its own: what the search
    // carries from piece to piece, and from one vocabulary to the next, is
    // held to the rounds too.
    thread_local detail::EncodeScratch scratch;
    scratch.symbols.clear();
    std::vector<std::uint32_t> ids;
    if (enc.bpe().matcher.encode(piece, enc.bpe().merge_table, scratch.match, scratch.symbols)) {
        enc.bpe().symbols_to_ids(scratch.symbols, enc.vocabulary(), ids);
    }
    return ids;
}

}  // namespace skeinwork::tokenize::testing
