// Special-token resolution, the cache pool and the threaded batch encoding of
// the Python Tokenizer.
#include "tokenizer/python_tokenizer.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "tokenizer/staged_ids.hpp"
#include "tokenizer/worker_thread.hpp"

namespace skeinwork::tokenize {

bool resolve_special_ids(const TokenizerEncoder& encoder, const std::string& bos_token, const std::string& eos_token,
                         SpecialIds& ids, std::string& error) {
    ids = SpecialIds{};
    std::uint32_t id = 0;
    if (!bos_token.empty()) {
        if (!encoder.token_to_id(bos_token, id)) {
            error = "bos token not found in tokenizer: " + bos_token;
            return false;
        }
        ids.bos = id;
    }
    if (!eos_token.empty()) {
        if (!encoder.token_to_id(eos_token, id)) {
            error = "eos token not found in tokenizer: " + eos_token;
            return false;
        }
        ids.eos = id;
    }
    return true;
}

void encode_with_specials(const TokenizerEncoder& encoder, std::string_view text, const SpecialIds& ids,
                          PieceCache& cache, std::vector<std::uint32_t>& out) {
    if (ids.bos) out.push_back(*ids.bos);
    encoder.encode_text_append(text, cache, out);
    if (ids.eos) out.push_back(*ids.eos);
}

PythonTokenizer::PythonTokenizer() : model_(std::make_shared<const TokenizerEncoder>()) {}

PythonTokenizer::CacheLease::~CacheLease() {
    if (!cache_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->idle_.push_back(std::move(cache_));
}

bool PythonTokenizer::load(const std::string& path, std::string& error) {
    auto fresh = std::make_shared<TokenizerEncoder>();
    if (!fresh->load(path, error)) return false;
    std::lock_guard lock(mutex_);
    model_ = std::move(fresh);
    path_ = path;
    // Leased caches clear themselves on their next use with the new model.
    idle_.clear();
    return true;
}

std::shared_ptr<const TokenizerEncoder> PythonTokenizer::encoder() const {
    std::lock_guard lock(mutex_);
    return model_;
}

std::string PythonTokenizer::tokenizer_path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

PythonTokenizer::CacheLease PythonTokenizer::lease_cache() {
    std::unique_ptr<PieceCache> cache;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            cache = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!cache) cache = std::make_unique<PieceCache>();
    return CacheLease(*this, std::move(cache));
}

PythonTokenizer::CacheLeases PythonTokenizer::lease_caches(std::size_t count) {
    std::vector<std::unique_ptr<PieceCache>> caches(count);
    {
        std::lock_guard lock(mutex_);
        const std::size_t take = std::min(count, idle_.size());
        const std::size_t first = idle_.size() - take;
        for (std::size_t i = 0; i < take; ++i) caches[i] = std::move(idle_[first + i]);
        idle_.resize(first);
    }
    for (auto& cache : caches) {
        if (!cache) cache = std::make_unique<PieceCache>();
    }
    return CacheLeases(*this, std::move(caches));
}

PythonTokenizer::CacheLeases::~CacheLeases() {
    std::lock_guard lock(owner_->mutex_);
    for (auto& cache : caches_) owner_->idle_.push_back(std::move(cache));
}

void PythonTokenizer::clear_idle_caches() {
    std::lock_guard lock(mutex_);
    for (auto& cache : idle_) cache->clear();
}

bool PythonTokenizer::encode(std::string_view text, const std::string& bos_token, const std::string& eos_token,
                             bool reset_cache, std::vector<std::uint32_t>& out, std::string& error) {
    const auto model = encoder();
    SpecialIds ids;
    if (reset_cache) clear_idle_caches();
    if (!resolve_special_ids(*model, bos_token, eos_token, ids, error)) return false;
    CacheLease cache = lease_cache();
    if (reset_cache) (*cache).clear();
    out.clear();
    encode_with_specials(*model, text, ids, *cache, out);
    return true;
}

bool PythonTokenizer::encode_batch(std::span<const std::string_view> texts, const std::string& bos_token,
                                   const std::string& eos_token, bool reset_cache, std::uint64_t threads,
                                   FlatIds& out, std::string& error, const std::atomic<bool>* stop) {
    const auto model = encoder();
    if (reset_cache) clear_idle_caches();
    SpecialIds ids;
    if (!resolve_special_ids(*model, bos_token, eos_token, ids, error)) return false;
    out.ids.clear();
    out.offsets.assign(1, 0);
    const std::size_t n = texts.size();
    if (n == 0) return true;

    std::uint64_t total_bytes = 0;
    for (std::string_view text : texts) total_bytes += text.size();
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t by_size = std::max<std::uint64_t>(1, total_bytes / std::max<std::uint64_t>(min_bytes_per_thread, 1));
    const std::size_t workers = static_cast<std::size_t>(std::min<std::uint64_t>({threads, by_size, n}));
    const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };

    out.offsets.resize(n + 1);
    if (workers <= 1) {
        CacheLease cache = lease_cache();
        if (reset_cache) (*cache).clear();
        out.ids.reserve(total_bytes / 4 + 2 * n);
        StagedIds staged(out.ids);
        for (std::size_t i = 0; i < n; ++i) {
            if (stopped()) {
                error = "interrupted";
                return false;
            }
            encode_with_specials(*model, texts[i], ids, *cache, staged.buffer_for(texts[i].size()));
            out.offsets[i + 1] = static_cast<std::int64_t>(staged.size());
            staged.settle();
        }
        staged.flush();
        return true;
    }

    // Contiguous blocks of texts. Worker w takes blocks w, w + workers, ...
    // in order, then helps with the others' rest, so the workers advance
    // through the batch side by side, and a second call on the same texts
    // gives each block to the worker (and cache) that had it before. Small
    // blocks keep the last one from leaving a core idle for long; each
    // finished block is appended to the result as soon as every block before
    // it is in, by whichever worker completes that run, so the copy overlaps
    // the other workers' encoding and reads ids that are still in cache.
    const std::uint64_t block_bytes =
        std::clamp<std::uint64_t>(total_bytes / (workers * 32), std::max<std::uint64_t>(min_bytes_per_block, 1),
                                  std::max<std::uint64_t>(min_bytes_per_block, 1024 * 1024));
    std::vector<std::size_t> starts{0};
    std::uint64_t filled = 0;
    for (std::size_t i = 0; i < n; ++i) {
        filled += texts[i].size();
        if (filled >= block_bytes && i + 1 < n) {
            starts.push_back(i + 1);
            filled = 0;
        }
    }
    starts.push_back(n);
    const std::size_t blocks = starts.size() - 1;
    // About four bytes of English text per id; untouched capacity costs no memory.
    out.ids.reserve(total_bytes / 4 + 2 * n);
    std::vector<std::int64_t> lengths(n, 0);
    struct alignas(64) Cursor {
        std::atomic<std::size_t> next{0};
    };
    std::vector<Cursor> cursors(workers);
    // The next unclaimed block of worker w's share, or blocks when it is done.
    const auto claim = [&](std::size_t w) {
        const std::size_t b = w + cursors[w].next.fetch_add(1) * workers;
        return b < blocks ? b : blocks;
    };
    CacheLeases caches = lease_caches(workers);
    std::atomic<bool> interrupted{false};
    std::exception_ptr failure;

    // Guarded by publish_mutex: blocks done but not yet appended, the first
    // block not yet appended, and emptied buffers for reuse.
    std::mutex publish_mutex;
    std::vector<std::vector<std::uint32_t>> waiting(blocks);
    std::vector<unsigned char> done(blocks, 0);
    std::size_t appended = 0;
    std::vector<std::vector<std::uint32_t>> spare;

    const auto work = [&](std::size_t w) {
        try {
            PieceCache& cache = caches[w];
            if (reset_cache) cache.clear();
            // Filled in a buffer of this worker's own: neighbouring blocks'
            // vector headers would share cache lines between threads.
            std::vector<std::uint32_t> dest;
            std::size_t share = w;
            for (;;) {
                std::size_t b = claim(share);
                for (std::size_t tried = 1; b == blocks && tried < workers; ++tried) {
                    share = (share + 1) % workers;
                    b = claim(share);
                }
                if (b == blocks) break;
                dest.clear();
                for (std::size_t i = starts[b]; i < starts[b + 1]; ++i) {
                    if (stopped() || interrupted.load(std::memory_order_relaxed)) {
                        interrupted.store(true);
                        return;
                    }
                    const std::size_t before = dest.size();
                    encode_with_specials(*model, texts[i], ids, cache, dest);
                    lengths[i] = static_cast<std::int64_t>(dest.size() - before);
                }
                std::lock_guard lock(publish_mutex);
                waiting[b] = std::move(dest);
                done[b] = 1;
                for (; appended < blocks && done[appended]; ++appended) {
                    std::vector<std::uint32_t>& block = waiting[appended];
                    out.ids.insert(out.ids.end(), block.begin(), block.end());
                    for (std::size_t i = starts[appended]; i < starts[appended + 1]; ++i) {
                        out.offsets[i + 1] = out.offsets[i] + lengths[i];
                    }
                    block.clear();
                    spare.push_back(std::move(block));
                }
                if (!spare.empty()) {
                    dest = std::move(spare.back());
                    spare.pop_back();
                }
            }
        } catch (...) {
            std::lock_guard lock(publish_mutex);
            if (!failure) failure = std::current_exception();
            interrupted.store(true);
        }
    };
    std::vector<WorkerThread> pool;
    pool.reserve(workers - 1);
    try {
        for (std::size_t t = 1; t < workers; ++t) pool.emplace_back([&work, t] { work(t); }, t);
    } catch (const std::system_error&) {
        // Fewer threads than asked still give the same result.
    }
    work(0);
    for (WorkerThread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    if (interrupted.load()) {
        error = "interrupted";
        return false;
    }
    return true;
}

std::string PythonTokenizer::decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens,
                                    bool clean_up_tokenization_spaces) const {
    return encoder()->decode(ids, skip_special_tokens, clean_up_tokenization_spaces);
}

std::vector<std::string> PythonTokenizer::decode_batch(const std::vector<std::vector<std::uint32_t>>& batch,
                                                       bool skip_special_tokens,
                                                       bool clean_up_tokenization_spaces) const {
    return encoder()->decode_batch(batch, skip_special_tokens, clean_up_tokenization_spaces);
}

std::string PythonTokenizer::id_to_token(std::uint32_t id) const { return encoder()->id_to_token(id); }

}  // namespace skeinwork::tokenize
