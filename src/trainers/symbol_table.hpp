// Symbol ids, pair keys, special tokens and the vocabulary assembly shared by
// every trainer backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "trainers/train_types.hpp"

// Returns the id of symbol, appending it to id_to_string when it is new.
std::int32_t ensure_symbol(std::string_view symbol, SymbolIdMap& string_to_id,
                           std::vector<std::string>& id_to_string);

// Left id in the upper half, right id in the lower half, each as its 32-bit pattern.
inline std::uint64_t pair_key(std::int32_t left, std::int32_t right) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(right));
}
inline std::int32_t pair_left(std::uint64_t key) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32));
}
inline std::int32_t pair_right(std::uint64_t key) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(key & 0xFFFFFFFFu));
}

// special_tokens in their order, then unk_token unless already among them.
std::vector<std::string> make_special_tokens(const Config& config);

// Symbol count the BPE merge loop must reach; never below base_symbols.
std::uint64_t calc_pair_target_vocab(const Config& config, std::uint64_t base_symbols,
                                     std::uint64_t special_count);

// The entries with a count of at least min_freq, in ascending byte order of
// their words. Every trainer walks the table through this so that nothing it
// produces depends on the table's hash order.
std::vector<const std::pair<std::string, std::uint64_t>*> sorted_word_entries(
    const WordCountMap& counts, std::uint64_t min_freq);

// One word per entry with count >= min_freq whose code points all have an id,
// in ascending byte order of the words.
FlatWords build_words(const WordCountMap& counts, const AlphabetMap& alphabet, std::uint64_t min_freq);

// Empties counts and hands the memory it held back to the system.
void release_word_counts(WordCountMap& counts);

// out = specials, then every symbol whose string is not already in out
// (first occurrence wins).
void append_symbols_to_vocab(const std::vector<std::string>& specials,
                             const std::vector<std::string>& symbols,
                             std::vector<std::string>& out);
