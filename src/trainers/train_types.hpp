// Records shared by every trainer backend: the global word-count table they
// read, the training word, and the artefacts they hand to the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/robin_map.h>

#include "text/string_hash.hpp"

// Lets string-keyed tables be probed with a std::string_view without building
// a std::string first.
struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return text_hash::hash_bytes(text); }
};

// The merged global table: word -> number of occurrences in the corpus. Each
// bucket keeps its hash, so a probe compares words only when the hashes agree
// and growing never hashes a word again.
using WordCountMap = tsl::robin_map<std::string, std::uint64_t, TransparentStringHash, std::equal_to<>,
                                    std::allocator<std::pair<std::string, std::uint64_t>>, true>;

// String -> symbol id, as kept beside a symbol table by ensure_symbol.
using SymbolIdMap = tsl::robin_map<std::string, std::int32_t, TransparentStringHash, std::equal_to<>>;

// Code point -> id of its one-code-point symbol.
using AlphabetMap = tsl::robin_map<std::uint32_t, std::int32_t>;

struct TrainArtifacts {
    std::vector<std::string> vocab;
    std::vector<std::string> merges;
    std::vector<double> scores;
    bool has_merges = false;
};

struct Word {
    std::vector<std::int32_t> symbols;
    std::uint64_t freq = 0;
};

// Training words with their symbols back to back and one (start, frequency,
// length) record per word: two allocations for the whole list, and words
// that are near in the list are near in memory. The BPE merge loop shrinks a
// word in place.
struct FlatWords {
    struct Span {
        std::uint64_t start;  // of the word's symbols
        std::uint64_t freq;
        std::uint32_t length;
    };
    std::vector<std::int32_t> symbols;
    std::vector<Span> spans;

    void add(std::span<const std::int32_t> ids, std::uint64_t freq) {
        spans.push_back(Span{symbols.size(), freq, static_cast<std::uint32_t>(ids.size())});
        symbols.insert(symbols.end(), ids.begin(), ids.end());
    }
    std::size_t size() const { return spans.size(); }
    std::span<const std::int32_t> word(std::size_t j) const {
        return {symbols.data() + spans[j].start, spans[j].length};
    }
};

// Pair keys are mostly small ids in both halves; the identity hash of the
// standard library would leave the low bits (and so the bucket) to the right
// id alone, so the keys are mixed first.
struct PairKeyHash {
    std::size_t operator()(std::uint64_t key) const noexcept {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        key *= 0xc4ceb9fe1a85ec53ULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }
};
