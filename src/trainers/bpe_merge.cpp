// The BPE merge loop: incremental pair counts, an index from pair to the words
// holding it, and a max-heap of count snapshots. Every live pair keeps an entry
// whose snapshot is at least its count, so an entry that still matches its
// pair when popped is the best pair; one that does not is re-queued with the
// pair's current count.
#include "trainers/bpe_merge.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "trainers/symbol_table.hpp"

namespace {

constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;

// What the loop keeps per pair key: its count, the words that hold or once
// held it (a list in HolderLists) and the last merge that raised it (so a
// merge queues each raised pair once, without sorting). Kept in one dense
// array; PairPlaces maps a key to its place there.
struct PairInfo {
    std::uint64_t key = 0;
    std::uint64_t count = 0;
    std::uint32_t raised_in = 0;     // merge number + 1; 0 = never raised
    std::uint32_t holders_at = 0;    // arena offset, or the one holder itself
    std::uint32_t holders_size = 0;
    std::uint8_t holders_log = 0;    // the list has room for 2^log; 0 = held in place
};

// The holder lists of all pairs in one arena of word indices, in blocks of
// power-of-two sizes; a list of one word needs no block. A freed block waits
// in the list of its size; a request for a size with none waiting splits the
// smallest larger block that waits (so the big lists of early merges become
// room for small ones), else takes fresh room at the arena's end. Blocks are
// never joined again.
class HolderLists {
public:
    // Appends word unless it is already the last holder.
    void add(PairInfo& p, std::uint32_t word) {
        if (p.holders_log == 0) {
            if (p.holders_size == 0) {
                p.holders_at = word;
                p.holders_size = 1;
                return;
            }
            if (p.holders_at == word) return;
            const std::uint32_t at = take(1);
            arena_[at] = p.holders_at;
            arena_[at + 1] = word;
            p.holders_at = at;
            p.holders_size = 2;
            p.holders_log = 1;
            return;
        }
        if (arena_[p.holders_at + p.holders_size - 1] == word) return;
        if (p.holders_size == (1u << p.holders_log)) {
            const std::uint32_t at = take(p.holders_log + 1u);
            std::copy_n(arena_.data() + p.holders_at, p.holders_size, arena_.data() + at);
            give(p.holders_at, p.holders_log);
            p.holders_at = at;
            ++p.holders_log;
        }
        arena_[p.holders_at + p.holders_size++] = word;
    }

    // Room for entries before the arena moves: a move leaves the old arena
    // with the allocator, resident.
    void reserve(std::size_t entries) { arena_.reserve(entries); }

    // Moves the pair's list into out and frees its room.
    void take_out(PairInfo& p, std::vector<std::uint32_t>& out) {
        out.clear();
        if (p.holders_log == 0) {
            if (p.holders_size != 0) out.push_back(p.holders_at);
        } else {
            const std::uint32_t* list = arena_.data() + p.holders_at;
            out.assign(list, list + p.holders_size);
            give(p.holders_at, p.holders_log);
        }
        p.holders_size = 0;
        p.holders_log = 0;
    }

private:
    std::uint32_t take(unsigned log) {
        if (log >= waiting_.size()) throw std::length_error("pair holder list exceeds 2^31 entries");
        if (!waiting_[log].empty()) {
            const std::uint32_t at = waiting_[log].back();
            waiting_[log].pop_back();
            return at;
        }
        for (unsigned k = log + 1; k < waiting_.size(); ++k) {
            if (waiting_[k].empty()) continue;
            const std::uint32_t at = waiting_[k].back();
            waiting_[k].pop_back();
            // Keep the low half, leave the high half waiting, down to log.
            while (k > log) {
                --k;
                waiting_[k].push_back(at + (1u << k));
            }
            return at;
        }
        const std::size_t at = arena_.size();
        if (at + (std::size_t{1} << log) > kNoPlace) throw std::length_error("pair holder lists exceed 2^32 entries");
        arena_.resize(at + (std::size_t{1} << log));
        return static_cast<std::uint32_t>(at);
    }
    void give(std::uint32_t at, unsigned log) { waiting_[log].push_back(at); }

    std::vector<std::uint32_t> arena_;
    std::array<std::vector<std::uint32_t>, 32> waiting_;
};

// Pair key -> place in the pairs array: linear probing over 64-bit buckets
// that hold the upper half of the key's hash beside the place, so a probe
// loads a pair only when the halves agree. Pairs are never removed.
class PairPlaces {
public:
    explicit PairPlaces(const std::vector<PairInfo>& pairs) : pairs_(pairs) {}

    // Room for keys entries before the table grows.
    void reserve(std::size_t keys) {
        std::size_t n = 16;
        while (n / 4 * 3 < keys) n *= 2;
        if (n > buckets_.size()) rehash(n);
    }

    std::uint32_t find(std::uint64_t key) const {
        const std::uint64_t h = PairKeyHash{}(key);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t b = buckets_[i];
            if (b == kEmpty) return kNoPlace;
            if ((b >> 32) == (h >> 32) && pairs_[b & 0xFFFFFFFFu].key == key) return static_cast<std::uint32_t>(b);
        }
    }

    // The key must not be present yet.
    void insert(std::uint64_t key, std::uint32_t place) {
        if ((size_ + 1) * 4 > buckets_.size() * 3) rehash(std::max<std::size_t>(16, buckets_.size() * 2));
        put(key, place);
        ++size_;
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    void put(std::uint64_t key, std::uint32_t place) {
        const std::uint64_t h = PairKeyHash{}(key);
        std::size_t i = h & mask_;
        while (buckets_[i] != kEmpty) i = (i + 1) & mask_;
        buckets_[i] = (h >> 32 << 32) | place;
    }

    // A bucket keeps half of the hash; the whole comes back from the key its
    // place leads to.
    void rehash(std::size_t n) {
        std::vector<std::uint64_t> old(n, kEmpty);
        old.swap(buckets_);
        mask_ = n - 1;
        for (const std::uint64_t b : old) {
            if (b != kEmpty) put(pairs_[b & 0xFFFFFFFFu].key, static_cast<std::uint32_t>(b));
        }
    }

    const std::vector<PairInfo>& pairs_;
    std::vector<std::uint64_t> buckets_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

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

    std::vector<PairInfo> pairs;
    PairPlaces places{pairs};
    HolderLists holders;
    std::vector<HeapEntry> heap;
    std::vector<std::uint32_t> raised;  // places in pairs
    std::uint64_t skipped = 0;
    std::uint32_t merge_stamp = 1;  // of the merge being applied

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

    // The key's PairInfo, nullptr when it is not tracked.
    PairInfo* find(std::uint64_t key) {
        const std::uint32_t place = places.find(key);
        return place == kNoPlace ? nullptr : &pairs[place];
    }

    // The key's PairInfo, added when new and the cap allows; nullptr (and one
    // more skipped occurrence) when the cap is full.
    PairInfo* find_or_admit(std::uint64_t key) {
        const std::uint32_t place = places.find(key);
        if (place != kNoPlace) return &pairs[place];
        if ((cap_ != 0 && pairs.size() >= cap_) || pairs.size() >= kNoPlace) {
            ++skipped;
            return nullptr;
        }
        pairs.emplace_back().key = key;
        places.insert(key, static_cast<std::uint32_t>(pairs.size() - 1));
        return &pairs.back();
    }

    // Adds freq occurrences of key in word (initial statistics).
    void count_initial(std::uint64_t key, std::uint64_t freq, std::uint32_t word) {
        PairInfo* info = find_or_admit(key);
        if (info == nullptr) return;
        info->count += freq;
        holders.add(*info, word);
    }

    // A lowered count needs no new entry: the pair's older entry ranks higher
    // and is re-queued with the true count when it reaches the top.
    void lower(std::uint64_t key, std::uint64_t freq) {
        PairInfo* info = find(key);
        if (info == nullptr) return;
        info->count = info->count > freq ? info->count - freq : 0;
    }

    void raise(std::uint64_t key, std::uint64_t freq, std::uint32_t word) {
        PairInfo* info = find_or_admit(key);
        if (info == nullptr) return;
        info->count += freq;
        if (info->raised_in != merge_stamp) {
            info->raised_in = merge_stamp;
            raised.push_back(static_cast<std::uint32_t>(info - pairs.data()));
        }
        holders.add(*info, word);
    }

    // One entry per raised pair and merge, with its count after the merge.
    void queue_raised() {
        for (const std::uint32_t place : raised) {
            if (pairs[place].count != 0) push(pairs[place].key, pairs[place].count);
        }
        raised.clear();
        ++merge_stamp;
        // Stale entries are dropped wholesale once they dominate the heap.
        if (heap.size() > 2 * pairs.size() + 65536) {
            heap.clear();
            for (const PairInfo& info : pairs) {
                if (info.count != 0) push(info.key, info.count);
            }
        }
    }

private:
    std::uint64_t cap_;
};

}  // namespace

void train_bpe(FlatWords& flat, std::vector<std::string>& symbols, std::vector<std::string>& merges,
               std::uint64_t target, std::uint64_t min_pair_freq, std::uint64_t pair_cap) {
    MergeState state(pair_cap);
    // Reserved room the loop does not fill stays virtual; the table of places
    // is filled on creation, so it starts at about the word count and grows.
    const std::uint64_t words = flat.size();
    std::uint64_t reserve_for = 3 * words + 1024;
    if (pair_cap != 0 && reserve_for >= pair_cap) reserve_for = pair_cap;
    state.pairs.reserve(reserve_for);
    // The initial lists hold at most one entry per adjacent pair and leave up
    // to as much again in blocks they outgrew.
    state.holders.reserve(2 * (flat.symbols.size() - flat.size()) + 1024);
    state.places.reserve(std::min<std::uint64_t>(reserve_for, words + 1024));

    for (std::size_t j = 0; j < flat.spans.size(); ++j) {
        const FlatWords::Span& span = flat.spans[j];
        const std::int32_t* seq = flat.symbols.data() + span.start;
        for (std::size_t i = 0; i + 1 < span.length; ++i) {
            state.count_initial(pair_key(seq[i], seq[i + 1]), span.freq, static_cast<std::uint32_t>(j));
        }
    }
    if (state.skipped != 0) {
        std::fprintf(stderr, "pair cap active: skipped %llu new pair keys while building initial stats\n",
                     static_cast<unsigned long long>(state.skipped));
    }

    state.heap.reserve(std::max<std::size_t>(state.pairs.size(), reserve_for) + 16);
    for (const PairInfo& info : state.pairs) state.push(info.key, info.count);

    std::vector<std::uint32_t> holders;
    if (symbols.size() < target) {
        const std::uint64_t wanted = target - symbols.size();
        std::uint64_t done = 0;
        while (done < wanted && !state.heap.empty()) {
            const HeapEntry top = state.pop();
            PairInfo* best = state.find(top.key);
            if (best == nullptr) continue;
            // A pair that no longer occurs anywhere has nothing to merge, even
            // when the minimum pair frequency is 0.
            if (best->count == 0) continue;
            if (best->count != top.count) {
                state.push(top.key, best->count);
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
            // because every pair created from here on holds a newer id. The
            // count goes to 0 now; raising never touches (a, b), and lowering
            // stops at 0.
            state.holders.take_out(*best, holders);
            best->count = 0;
            // Mostly a walk through memory: each holder's span and then its
            // symbols are loaded ahead of the scan.
            constexpr std::size_t kAhead = 8;
            const std::size_t count = holders.size();
            for (std::size_t h = 0; h < count; ++h) {
                if (h + 2 * kAhead < count) __builtin_prefetch(&flat.spans[holders[h + 2 * kAhead]]);
                if (h + kAhead < count) __builtin_prefetch(flat.symbols.data() + flat.spans[holders[h + kAhead]].start);
                const std::uint32_t w = holders[h];
                FlatWords::Span& span = flat.spans[w];
                std::int32_t* seq = flat.symbols.data() + span.start;
                const std::size_t m = span.length;
                const std::uint64_t f = span.freq;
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
                if (found) span.length = static_cast<std::uint32_t>(out);
            }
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
