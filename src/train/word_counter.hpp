// The word-count table of one counting task, and of the chunks' merge.
// Counting looks up every word of the corpus, so the table is built for that:
// a compact slot array holding each entry's index and the upper half of its
// hash (a probe touches an entry only when that tag matches), entries in
// insertion order (frequent words come early and sit together), and the
// words' bytes in one arena, copied once when a word is first seen.
//
// shrink_to() drops the entries with the lowest counts. A counting task under
// a word cap calls it after every document, so it costs about the number of
// entries it drops: entries wait in per-count queues (filled lazily, since
// counting only ever raises a count), a dropped entry stays in place as dead
// until dead entries outnumber half the live ones, and then the table is
// compacted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/string_hash.hpp"

// Count is the type of a word's count: 32 bits in a task's table, 64 in the
// table merged from all chunks.
template <class Count>
class BasicWordCounter {
public:
    struct Entry {
        std::uint64_t a = 0;  // a short word's zero-padded words (text_hash::short_key_words)
        std::uint64_t b = 0;
        std::uint64_t offset = 0;  // of the word's bytes in the arena
        std::uint32_t length = 0;
        Count count = 0;
    };

    class const_iterator {
    public:
        using value_type = std::pair<std::string_view, Count>;
        const_iterator(const BasicWordCounter* owner, std::size_t index) : owner_(owner), index_(index) {}
        value_type operator*() const { return {owner_->word_of(owner_->entries_[index_]), owner_->entries_[index_].count}; }
        const_iterator& operator++() {
            index_ = owner_->next_live(index_ + 1);
            return *this;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

    private:
        const BasicWordCounter* owner_;
        std::size_t index_;
    };

    BasicWordCounter() = default;
    BasicWordCounter(std::initializer_list<std::pair<std::string_view, Count>> init) {
        for (const auto& [word, count] : init) add(word, count);
    }

    // Adds n to word's count (a new word starts at 0); counts saturate at the
    // largest Count instead of wrapping.
    void add(std::string_view word, Count n = 1) { add_hashed(word, hash_of(word), n); }

    // add() for a word whose hash_of() the caller already has (and may have
    // passed to prefetch()).
    void add_hashed(std::string_view word, std::uint64_t h, Count n = 1) {
        if (word.size() <= text_hash::kShortKey) {
            std::uint64_t a;
            std::uint64_t b;
            text_hash::short_key_words(word.data(), word.size(), a, b);
            add_short(a, b, word.size(), h, n);
            return;
        }
        probe(
            h, n, [&](const Entry& e) { return e.length == word.size() && text_hash::bytes_equal(word_of(e), word); },
            [&](Entry&) { arena_.append(word); });
    }

    // add() for a word of at most kShortKey bytes given as its two
    // zero-padded words (text_hash::short_key_words) and hash_of(); entries
    // keep those words too, so a hit compares two words and no bytes.
    [[gnu::always_inline]] void add_short(std::uint64_t a, std::uint64_t b, std::size_t length, std::uint64_t h,
                                          Count n = 1) {
        probe(
            h, n,
            [&](const Entry& e) { return e.length == length && e.a == a && e.b == b; },
            [&](Entry& e) {
                e.a = a;
                e.b = b;
                char buf[2 * sizeof(std::uint64_t)];
                std::memcpy(buf, &a, 8);
                std::memcpy(buf + 8, &b, 8);
                arena_.append(buf, length);
            });
    }

    [[gnu::always_inline]] static std::uint64_t hash_of(std::string_view word) { return text_hash::hash_bytes(word); }

    // Starts loading the slot a word of hash h is probed from.
    void prefetch(std::uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & mask_]);
    }

    // Once the slot is loaded: starts loading the entry a word of hash h most
    // likely matches.
    void prefetch_entry(std::uint64_t h) const {
        if (slots_.empty()) return;
        const std::uint64_t s = slots_[static_cast<std::size_t>(h) & mask_];
        if (s == 0 || (s & kTagMask) != (h & kTagMask)) return;
        __builtin_prefetch(&entries_[static_cast<std::uint32_t>(s) - 1]);
    }

    // Adds a batch of n words whose slots were prefetched as they joined it:
    // hash_at(j) is word j's hash_of(), add_at(j) adds it. Each word's entry
    // is prefetched kEntryAhead words before it is added.
    template <class HashAt, class AddAt>
    void add_batch(std::size_t n, HashAt&& hash_at, AddAt&& add_at) {
        constexpr std::size_t kEntryAhead = 8;
        for (std::size_t j = 0; j < n && j < kEntryAhead; ++j) prefetch_entry(hash_at(j));
        for (std::size_t j = 0; j < n; ++j) {
            if (j + kEntryAhead < n) prefetch_entry(hash_at(j + kEntryAhead));
            add_at(j);
        }
    }

    // 0 when the word is absent.
    Count count_of(std::string_view word) const {
        if (entries_.empty()) return 0;
        const std::uint64_t h = hash_of(word);
        for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return 0;
            if ((s & kTagMask) != (h & kTagMask)) continue;
            const Entry& e = entries_[static_cast<std::uint32_t>(s) - 1];
            if (e.length == word.size() && text_hash::bytes_equal(word_of(e), word)) return e.count;
        }
    }

    // Drops entries with the lowest counts until at most keep remain. Among
    // equal counts the one that has waited longest in its count's queue goes
    // first, so which ones go depends only on the calls made, never on table
    // layout. A dropped word seen again starts afresh.
    void shrink_to(std::size_t keep) {
        if (size() <= keep) return;
        queue_new_entries();
        std::size_t drop = size() - keep;
        for (std::size_t c = 0; c + 1 < kQueues && drop != 0; ++c) {
            CountQueue& q = queues_[c];
            while (q.head < q.items.size() && drop != 0) {
                const std::uint32_t idx = q.items[q.head++];
                const Count count = entries_[idx].count;
                if (count == c) {
                    kill(idx);
                    --drop;
                } else {
                    queues_[queue_of(count)].items.push_back(idx);
                }
            }
            q.trim();
        }
        if (drop != 0) drop_from_last_queue(drop);
        if (dead_ * 2 > size() + kCompactSlack) compact();
    }

    void reserve(std::size_t words) {
        entries_.reserve(words);
        std::size_t want = 16;
        while (want < words * 2) want *= 2;
        if (want > slots_.size()) rehash(want);
    }

    void clear() {
        entries_.clear();
        arena_.clear();
        std::fill(slots_.begin(), slots_.end(), std::uint64_t{0});
        dead_ = 0;
        dead_bytes_ = 0;
        reset_queues();
    }

    std::size_t size() const { return entries_.size() - dead_; }
    bool empty() const { return size() == 0; }
    // Live entries in insertion order: f(word, count).
    template <class F>
    void for_each(F&& f) const {
        for (const Entry& e : entries_) {
            if (e.length != kDead) f(word_of(e), e.count);
        }
    }
    // Bytes of the live words.
    std::size_t word_bytes() const { return arena_.size() - dead_bytes_; }

    const_iterator begin() const { return const_iterator(this, next_live(0)); }
    const_iterator end() const { return const_iterator(this, entries_.size()); }

    // Same words with the same counts, in any order.
    friend bool operator==(const BasicWordCounter& a, const BasicWordCounter& b) {
        if (a.size() != b.size()) return false;
        bool same = true;
        a.for_each([&](std::string_view word, Count count) { same = same && b.count_of(word) == count; });
        return same;
    }

private:
    // Counts at or above kQueues - 1 share the last queue.
    static constexpr std::size_t kQueues = 64;
    static constexpr std::uint32_t kDead = UINT32_MAX;  // length of a dropped entry
    static constexpr Count kMaxCount = std::numeric_limits<Count>::max();
    static constexpr std::size_t kCompactSlack = 1024;

    // Entry indices in the order they were queued; items before head are done.
    struct CountQueue {
        std::vector<std::uint32_t> items;
        std::size_t head = 0;
        void trim() {
            if (head == items.size()) {
                items.clear();
                head = 0;
            } else if (head > 4096 && head * 2 > items.size()) {
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
        }
    };

    static std::size_t queue_of(Count count) { return count < kQueues - 1 ? static_cast<std::size_t>(count) : kQueues - 1; }

    std::string_view word_of(const Entry& e) const { return std::string_view(arena_.data() + e.offset, e.length); }

    std::size_t next_live(std::size_t index) const {
        while (index < entries_.size() && entries_[index].length == kDead) ++index;
        return index;
    }

    // Every live entry waits in exactly one queue, of a count no higher than
    // its own: entries get there when first queued here, and a count that
    // grew since is noticed when the entry reaches the front.
    void queue_new_entries() {
        if (queues_.empty()) queues_.resize(kQueues);
        for (std::size_t idx = queued_; idx < entries_.size(); ++idx) {
            queues_[queue_of(entries_[idx].count)].items.push_back(static_cast<std::uint32_t>(idx));
        }
        queued_ = entries_.size();
    }

    // Drops the n lowest of the entries whose counts are at least
    // kQueues - 1 (all of them wait in the last queue), lowest count first,
    // then queue order.
    void drop_from_last_queue(std::size_t n) {
        CountQueue& q = queues_[kQueues - 1];
        std::vector<std::uint32_t> rest(q.items.begin() + static_cast<std::ptrdiff_t>(q.head), q.items.end());
        const auto lower = [&](std::uint32_t x, std::uint32_t y) {
            return entries_[x].count != entries_[y].count ? entries_[x].count < entries_[y].count : x < y;
        };
        n = std::min(n, rest.size());
        std::nth_element(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n), rest.end(), lower);
        for (std::size_t i = 0; i < n; ++i) kill(rest[i]);
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        std::sort(rest.begin(), rest.end());
        q.items = std::move(rest);
        q.head = 0;
    }

    // The entry stays in place, unmatchable (no word has its length), until
    // the next compaction.
    void kill(std::uint32_t idx) {
        Entry& e = entries_[idx];
        dead_bytes_ += e.length;
        e.length = kDead;
        e.count = 0;
        ++dead_;
    }

    // Rebuilds the entries, words and slots without the dead entries, keeping
    // insertion order; the queues start again from the live entries.
    void compact() {
        std::vector<Entry> live;
        live.reserve(size());
        std::string arena;
        arena.reserve(word_bytes());
        for (const Entry& e : entries_) {
            if (e.length == kDead) continue;
            Entry moved = e;
            moved.offset = arena.size();
            arena.append(arena_, e.offset, e.length);
            live.push_back(moved);
        }
        entries_ = std::move(live);
        arena_ = std::move(arena);
        dead_ = 0;
        dead_bytes_ = 0;
        reset_queues();
        rehash(slots_.size());
    }

    void reset_queues() {
        queues_.clear();
        queued_ = 0;
    }

    // Finds the entry same() accepts and adds n to its count, or appends a new
    // entry whose word append_word(entry) writes to the arena.
    template <class Same, class AppendWord>
    [[gnu::always_inline]] void probe(std::uint64_t h, Count n, Same&& same, AppendWord&& append_word) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        const std::uint64_t tag = h & kTagMask;
        std::size_t i = static_cast<std::size_t>(h) & mask_;
        for (;;) {
            const std::uint64_t s = slots_[i];
            if (s == 0) break;
            if ((s & kTagMask) == tag) {
                Entry& e = entries_[static_cast<std::uint32_t>(s) - 1];
                if (same(e)) {
                    e.count = n > kMaxCount - e.count ? kMaxCount : e.count + n;
                    return;
                }
            }
            i = (i + 1) & mask_;
        }
        Entry e;
        e.offset = arena_.size();
        append_word(e);
        e.length = static_cast<std::uint32_t>(arena_.size() - e.offset);
        e.count = n;
        entries_.push_back(e);
        slots_[i] = tag | entries_.size();
    }

    void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

    void rehash(std::size_t slot_count) {
        slots_.assign(slot_count, 0);
        mask_ = slot_count - 1;
        for (std::size_t idx = 0; idx < entries_.size(); ++idx) {
            if (entries_[idx].length == kDead) continue;
            const std::uint64_t h = hash_of(word_of(entries_[idx]));
            std::size_t i = static_cast<std::size_t>(h) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = (h & kTagMask) | (idx + 1);
        }
    }

    static constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ull;

    std::vector<std::uint64_t> slots_;  // upper hash half | entry index + 1; 0 is empty
    std::size_t mask_ = 0;
    std::vector<Entry> entries_;
    std::string arena_;
    std::size_t dead_ = 0;
    std::size_t dead_bytes_ = 0;
    std::vector<CountQueue> queues_;  // by count, built on the first shrink_to
    std::size_t queued_ = 0;          // entries before this index are queued
};

using WordCounter = BasicWordCounter<std::uint32_t>;

// Keeps the k entries with the highest counts, ties going to the word that
// word_less puts first, so the kept set never depends on table order; leaves
// counts empty.
template <class Count, class WordLess = std::less<std::string_view>>
BasicWordCounter<Count> keep_highest(BasicWordCounter<Count>& counts, std::size_t k, WordLess word_less = {}) {
    std::vector<std::pair<std::string_view, Count>> order;
    order.reserve(counts.size());
    counts.for_each([&](std::string_view word, Count count) { order.emplace_back(word, count); });
    if (k < order.size()) {
        const auto higher = [&word_less](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : word_less(a.first, b.first);
        };
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), higher);
        order.resize(k);
    }
    BasicWordCounter<Count> result;
    result.reserve(order.size());
    for (const auto& [word, count] : order) result.add(word, count);
    counts = BasicWordCounter<Count>{};
    return result;
}

