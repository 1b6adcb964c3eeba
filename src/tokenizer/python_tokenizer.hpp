// The state behind the Python Tokenizer class: a shared read-only encoder, a
// pool of piece caches (one per thread at work) and the special-token
// handling, kept here so the binding only converts values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/encoder.hpp"

namespace skeinwork::tokenize {

struct SpecialIds {
    std::optional<std::uint32_t> bos;
    std::optional<std::uint32_t> eos;
};

// The ids of a batch laid end to end: text i is ids[offsets[i], offsets[i + 1]).
struct FlatIds {
    std::vector<std::uint32_t> ids;
    std::vector<std::int64_t> offsets{0};
};

// Empty names add nothing; an unknown name fails with the user-facing message.
[[nodiscard]] bool resolve_special_ids(const TokenizerEncoder& encoder, const std::string& bos_token,
                                       const std::string& eos_token, SpecialIds& ids, std::string& error);

// bos id, the ids of text, eos id; appended to out.
void encode_with_specials(const TokenizerEncoder& encoder, std::string_view text, const SpecialIds& ids,
                          PieceCache& cache, std::vector<std::uint32_t>& out);

class PythonTokenizer {
public:
    PythonTokenizer();

    // On success replaces the model, records path and empties every cache;
    // on failure nothing changes and error holds the loader's message. Calls
    // already encoding finish on the model they started with.
    [[nodiscard]] bool load(const std::string& path, std::string& error);

    // The loaded model. It is never changed in place, so a caller may keep
    // using it without a lock while another thread loads a new one.
    std::shared_ptr<const TokenizerEncoder> encoder() const;
    std::string tokenizer_path() const;

    // A piece cache for the calling thread, returned to the pool when the
    // lease ends; concurrent calls each get their own.
    class CacheLease {
    public:
        CacheLease(PythonTokenizer& owner, std::unique_ptr<PieceCache> cache)
            : owner_(&owner), cache_(std::move(cache)) {}
        CacheLease(CacheLease&& other) noexcept = default;
        CacheLease& operator=(CacheLease&&) = delete;
        ~CacheLease();
        PieceCache& operator*() const { return *cache_; }

    private:
        PythonTokenizer* owner_;
        std::unique_ptr<PieceCache> cache_;
    };
    CacheLease lease_cache();
    // count caches for the workers of one call, in a stable order: a call
    // that takes as many as the last one returned gets the same caches in
    // the same places, so a worker meets the pieces it learnt last time.
    class CacheLeases {
    public:
        CacheLeases(PythonTokenizer& owner, std::vector<std::unique_ptr<PieceCache>> caches)
            : owner_(&owner), caches_(std::move(caches)) {}
        CacheLeases(const CacheLeases&) = delete;
        CacheLeases& operator=(const CacheLeases&) = delete;
        ~CacheLeases();
        PieceCache& operator[](std::size_t i) const { return *caches_[i]; }

    private:
        PythonTokenizer* owner_;
        std::vector<std::unique_ptr<PieceCache>> caches_;
    };
    CacheLeases lease_caches(std::size_t count);
    // Empties the idle caches (leased ones are emptied by their holders).
    void clear_idle_caches();

    // Whole calls as the Python methods make them. reset_cache empties the
    // caches first; it never changes results.
    [[nodiscard]] bool encode(std::string_view text, const std::string& bos_token, const std::string& eos_token,
                              bool reset_cache, std::vector<std::uint32_t>& out, std::string& error);

    // Encodes texts on up to `threads` threads (0: one per hardware thread),
    // each with its own cache; the result is in input order and the same as
    // encoding the texts one by one. Small batches stay on the calling thread.
    // A set stop flag ends the work early: the call then fails with
    // error "interrupted".
    [[nodiscard]] bool encode_batch(std::span<const std::string_view> texts, const std::string& bos_token,
                                    const std::string& eos_token, bool reset_cache, std::uint64_t threads,
                                    FlatIds& out, std::string& error, const std::atomic<bool>* stop = nullptr);

    std::string decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens,
                       bool clean_up_tokenization_spaces) const;
    std::vector<std::string> decode_batch(const std::vector<std::vector<std::uint32_t>>& batch,
                                          bool skip_special_tokens, bool clean_up_tokenization_spaces) const;
    std::string id_to_token(std::uint32_t id) const;

    // Bytes of text below which a batch is not worth a second thread.
    std::uint64_t min_bytes_per_thread = 64 * 1024;
    // Bytes of text below which a block is not handed out on its own.
    std::uint64_t min_bytes_per_block = 16 * 1024;

private:
    mutable std::mutex mutex_;  // guards model_, path_ and idle_
    std::shared_ptr<const TokenizerEncoder> model_;
    std::string path_;
    std::vector<std::unique_ptr<PieceCache>> idle_;
};

}  // namespace skeinwork::tokenize
