// The BPE merge loop: incremental pair counts, an index from pair to the words
// holding it, and a max-heap of count snapshots. Every live pair keeps an entry
// whose snapshot is at least its count, so an entry that still matches its
// pair when popped is the best pair; one that does not is re-queued with the
// pair's current count.
#include "trainers/bpe_merge.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "trainers/symbol_table.hpp"

namespace {

// What the loop keeps per pair key: its count, the words that hold or once
// held it, and the last merge that raised it (so a merge queues each raised
// pair once, without sorting).
struct PairInfo {
    std::uint64_t count = 0;
    std::uint64_t raised_in = 0;  // merge number + 1; 0 = never raised
    std::vector<std::uint32_t> holders;
};

using PairTable = tsl::robin_map<std::uint64_t, PairInfo, PairKeyHash>;

struct HeapEntry {
    std::uint64_t count;
    std::uint64_t key;
};

// Max-heap order: higher count first, then the smaller key.
struct HeapLess {
    bool operator()(const HeapEntry& x, const HeapEntry& y) const {
        return x.count < y.count || (x.count == y.count && x.key > y.key);
    }
};

class MergeState {
public:
    explicit MergeState(std::uint64_t cap) : cap_(cap) {}

    PairTable pairs;
    std::vector<HeapEntry> heap;
    std::vector<std::uint64_t> raised;
    std::uint64_t skipped = 0;
    std::uint64_t merge_stamp = 1;  // of the merge being applied

    void push(std::uint64_t key, std::uint64_t count) {
        heap.push_back(HeapEntry{count, key});
        std::push_heap(heap.begin(), heap.end(), HeapLess{});
    }
    HeapEntry pop() {
        std::pop_heap(heap.begin(), heap.end(), HeapLess{});
        HeapEntry top = heap.back();
        heap.pop_back();
        return top;
    }
    bool admits_new_key() const { return cap_ == 0 || pairs.size() < cap_; }

    // Adds freq occurrences of key in word (initial statistics); false when
    // the key is new and the cap is full.
    bool count_initial(std::uint64_t key, std::uint64_t freq, std::uint32_t word) {
        auto it = pairs.find(key);
        if (it == pairs.end()) {
            if (!admits_new_key()) {
                ++skipped;
                return false;
            }
            it = pairs.emplace(key, PairInfo{}).first;
        }
        PairInfo& info = it.value();
        info.count += freq;
        if (info.holders.empty() || info.holders.back() != word) info.holders.push_back(word);
        return true;
    }

    // A lowered count needs no new entry: the pair's older entry ranks higher
    // and is re-queued with the true count when it reaches the top.
    void lower(std::uint64_t key, std::uint64_t freq) {
        auto it = pairs.find(key);
        if (it == pairs.end()) return;
        std::uint64_t& count = it.value().count;
        count = count > freq ? count - freq : 0;
    }

    void raise(std::uint64_t key, std::uint64_t freq, std::uint32_t word) {
        auto it = pairs.find(key);
        if (it == pairs.end()) {
            if (!admits_new_key()) {
                ++skipped;
                return;
            }
            it = pairs.emplace(key, PairInfo{}).first;
        }
        PairInfo& info = it.value();
        info.count += freq;
        if (info.raised_in != merge_stamp) {
            info.raised_in = merge_stamp;
            raised.push_back(key);
        }
        if (info.holders.empty() || info.holders.back() != word) info.holders.push_back(word);
    }

    // One entry per raised pair and merge, with its count after the merge.
    void queue_raised() {
        for (const std::uint64_t key : raised) {
            auto it = pairs.find(key);
            if (it->second.count != 0) push(key, it->second.count);
        }
        raised.clear();
        ++merge_stamp;
        // Stale entries are dropped wholesale once they dominate the heap.
        if (heap.size() > 2 * pairs.size() + 65536) {
            heap.clear();
            for (const auto& entry : pairs) {
                if (entry.second.count != 0) push(entry.first, entry.second.count);
            }
        }
    }

private:
    std::uint64_t cap_;
};

}  // namespace

void train_bpe(std::vector<Word>& words, std::vector<std::string>& symbols,
               std::vector<std::string>& merges, std::uint64_t target,
               std::uint64_t min_pair_freq, std::uint64_t pair_cap) {
    MergeState state(pair_cap);
    std::uint64_t reserve_for = 2 * static_cast<std::uint64_t>(words.size()) + 1024;
    if (pair_cap != 0 && reserve_for >= pair_cap) reserve_for = pair_cap;
    state.pairs.max_load_factor(1.0f);
    state.pairs.reserve(reserve_for);

    for (std::size_t j = 0; j < words.size(); ++j) {
        const Word& word = words[j];
        for (std::size_t i = 0; i + 1 < word.symbols.size(); ++i) {
            state.count_initial(pair_key(word.symbols[i], word.symbols[i + 1]), word.freq,
                                static_cast<std::uint32_t>(j));
        }
    }
    if (state.skipped != 0) {
        std::fprintf(stderr, "pair cap active: skipped %llu new pair keys while building initial stats\n",
                     static_cast<unsigned long long>(state.skipped));
    }

    state.heap.reserve(state.pairs.size() * 2 + 16);
    for (const auto& entry : state.pairs) state.push(entry.first, entry.second.count);

    if (symbols.size() < target) {
        const std::uint64_t wanted = target - symbols.size();
        std::uint64_t done = 0;
        while (done < wanted && !state.heap.empty()) {
            const HeapEntry top = state.pop();
            auto it = state.pairs.find(top.key);
            if (it == state.pairs.end()) continue;
            const std::uint64_t count = it->second.count;
            // A pair that no longer occurs anywhere has nothing to merge, even
            // when the minimum pair frequency is 0.
            if (count == 0) continue;
            if (count != top.count) {
                state.push(top.key, count);
                continue;
            }
            if (top.count < min_pair_freq) break;

            const std::int32_t a = pair_left(top.key);
            const std::int32_t b = pair_right(top.key);
            const auto n = static_cast<std::int32_t>(symbols.size());
            std::string joined;
            joined.reserve(symbols[a].size() + symbols[b].size());
            joined.append(symbols[a]).append(symbols[b]);
            std::string line;
            line.reserve(joined.size() + 1);
            line.append(symbols[a]).push_back(' ');
            line.append(symbols[b]);
            symbols.push_back(std::move(joined));
            merges.push_back(std::move(line));

            // The list is taken out whole: no later merge can form (a, b) again,
            // because every pair created from here on holds a newer id.
            std::vector<std::uint32_t> holders;
            holders.swap(it.value().holders);
            // Mostly a walk through memory: each holder's word and then its
            // symbols are loaded ahead of the scan.
            constexpr std::size_t kAhead = 8;
            for (std::size_t h = 0; h < holders.size(); ++h) {
                if (h + 2 * kAhead < holders.size()) __builtin_prefetch(&words[holders[h + 2 * kAhead]]);
                if (h + kAhead < holders.size()) __builtin_prefetch(words[holders[h + kAhead]].symbols.data());
                const std::uint32_t w = holders[h];
                auto& seq = words[w].symbols;
                const std::uint64_t f = words[w].freq;
                const std::size_t m = seq.size();
                if (m < 2) continue;
                std::size_t out = 0;
                std::size_t i = 0;
                bool found = false;
                while (i < m) {
                    if (i + 1 < m && seq[i] == a && seq[i + 1] == b) {
                        found = true;
                        const bool has_left = out > 0;
                        const bool has_right = i + 2 < m;
                        const std::int32_t left = has_left ? seq[out - 1] : 0;
                        const std::int32_t right = has_right ? seq[i + 2] : 0;
                        if (has_left) state.lower(pair_key(left, a), f);
                        if (has_right) state.lower(pair_key(b, right), f);
                        if (has_left) state.raise(pair_key(left, n), f, w);
                        if (has_right) state.raise(pair_key(n, right), f, w);
                        seq[out++] = n;
                        i += 2;
                    } else {
                        seq[out++] = seq[i++];
                    }
                }
                if (found) seq.resize(out);
            }
            state.pairs.find(top.key).value().count = 0;
            state.queue_raised();

            ++done;
            if (done % 1000 == 0) {
                std::fprintf(stderr, "Merges: %llu/%llu\n", static_cast<unsigned long long>(done),
                             static_cast<unsigned long long>(wanted));
            }
        }
    }

    if (state.skipped != 0) {
        std::fprintf(stderr, "pair cap total skipped new pair keys: %llu\n",
                     static_cast<unsigned long long>(state.skipped));
    }
}
