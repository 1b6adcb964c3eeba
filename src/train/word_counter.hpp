// The word-count table of one counting task. Counting looks up every word of
// the corpus, so the table is built for that: a compact slot array (4 bytes a
// slot) that stays in cache, entries in insertion order (frequent words come
// early and sit together) holding their full hash, and the words' bytes in one
// arena, copied once when a word is first seen.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class WordCounter {
public:
    struct Entry {
        std::uint64_t hash = 0;
        std::uint64_t offset = 0;  // into the arena
        std::uint32_t length = 0;
        std::uint32_t count = 0;
    };

    class const_iterator {
    public:
        using value_type = std::pair<std::string_view, std::uint32_t>;
        const_iterator(const WordCounter* owner, std::size_t index) : owner_(owner), index_(index) {}
        value_type operator*() const { return {owner_->word_of(owner_->entries_[index_]), owner_->entries_[index_].count}; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

    private:
        const WordCounter* owner_;
        std::size_t index_;
    };

    WordCounter() = default;
    WordCounter(std::initializer_list<std::pair<std::string_view, std::uint32_t>> init) {
        for (const auto& [word, count] : init) add(word, count);
    }

    // Adds n to word's count (a new word starts at 0); counts saturate at the
    // largest 32-bit value instead of wrapping.
    void add(std::string_view word, std::uint32_t n = 1) {
        const std::uint64_t h = std::hash<std::string_view>{}(word);
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t i = static_cast<std::size_t>(h) & mask_;
        for (;;) {
            const std::uint32_t s = slots_[i];
            if (s == 0) break;
            Entry& e = entries_[s - 1];
            if (e.hash == h && e.length == word.size() && word_of(e) == word) {
                e.count = n > UINT32_MAX - e.count ? UINT32_MAX : e.count + n;
                return;
            }
            i = (i + 1) & mask_;
        }
        Entry e;
        e.hash = h;
        e.offset = arena_.size();
        e.length = static_cast<std::uint32_t>(word.size());
        e.count = n;
        arena_.append(word);
        entries_.push_back(e);
        slots_[i] = static_cast<std::uint32_t>(entries_.size());
    }

    // 0 when the word is absent.
    std::uint32_t count_of(std::string_view word) const {
        if (entries_.empty()) return 0;
        const std::uint64_t h = std::hash<std::string_view>{}(word);
        for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
            const std::uint32_t s = slots_[i];
            if (s == 0) return 0;
            const Entry& e = entries_[s - 1];
            if (e.hash == h && e.length == word.size() && word_of(e) == word) return e.count;
        }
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
        std::fill(slots_.begin(), slots_.end(), 0u);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::string_view word_of(const Entry& e) const { return std::string_view(arena_).substr(e.offset, e.length); }
    std::size_t word_bytes() const { return arena_.size(); }

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, entries_.size()); }

    // Same words with the same counts, in any order.
    friend bool operator==(const WordCounter& a, const WordCounter& b) {
        if (a.size() != b.size()) return false;
        for (const Entry& e : a.entries_) {
            if (b.count_of(a.word_of(e)) != e.count) return false;
        }
        return true;
    }

private:
    void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

    void rehash(std::size_t slot_count) {
        slots_.assign(slot_count, 0u);
        mask_ = slot_count - 1;
        for (std::size_t idx = 0; idx < entries_.size(); ++idx) {
            std::size_t i = static_cast<std::size_t>(entries_[idx].hash) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = static_cast<std::uint32_t>(idx + 1);
        }
    }

    std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is empty
    std::size_t mask_ = 0;
    std::vector<Entry> entries_;
    std::string arena_;
};
