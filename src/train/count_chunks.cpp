// Count-chunk writing, header reading and merging. Chunk files are outside
// input on a resumed run: every length is checked against what remains.
//
// The record area is one zlib stream, made and read whole with libdeflate:
// its level 1 deflates a chunk about 1.5 times as fast as zlib's level 1 and
// it inflates about 2.5 times as fast, and any zlib stream reads back (bytes
// after the stream's end are ignored, as zlib's uncompress ignores them).
#include "train/count_chunks.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include <libdeflate.h>

#include "text/byte_level.hpp"

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One of each per thread: counting workers write chunks concurrently.
libdeflate_compressor* chunk_compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(1));
    return c.get();
}
libdeflate_decompressor* chunk_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    return d.get();
}

constexpr std::size_t kHeadSize = 24;   // magic, version, docs, entries
constexpr std::size_t kV2HeaderSize = 40;
// zlib's deflate never beats about 1032:1; a raw size promising more than this
// is corrupt and must not drive an allocation.
constexpr std::uint64_t kMaxInflateRatio = 1040;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
char* store_u32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out + 4;
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
std::uint64_t get_u64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Parses the 24 common header bytes; version is 1 or 2 on success.
bool parse_head(const char* p, ChunkHeader& header) {
    std::memcpy(header.magic.data(), p, 4);
    header.version = get_u32(p + 4);
    header.docs = get_u64(p + 8);
    header.entries = get_u64(p + 16);
    header.raw_size = 0;
    header.compressed_size = 0;
    const std::string_view magic(p, 4);
    return (magic == "CBK1" && header.version == 1) || (magic == "CBK2" && header.version == 2);
}

// Calls f(word, count) for `entries` records from [data, data + size). With
// exact set, the records must fill the area completely.
template <class F>
bool for_each_record(const char* data, std::size_t size, std::uint64_t entries, bool exact, F&& f) {
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (size - pos < 4) return false;
        const std::uint32_t len = get_u32(data + pos);
        pos += 4;
        if (size - pos < len) return false;
        const std::string_view word(data + pos, len);
        pos += len;
        if (size - pos < 4) return false;
        f(word, get_u32(data + pos));
        pos += 4;
    }
    return !exact || pos == size;
}

bool read_exact(std::ifstream& in, char* out, std::size_t n) {
    in.read(out, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

}  // namespace

std::string chunk_path_for_id(const Config& config, std::uint64_t id) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(id));
    return config.chunk_dir + "/chunk_" + digits + ".cbk";
}

std::string chunk_temp_path(const std::string& path) { return path + ".part"; }

bool write_chunk_file(const std::string& path, const ChunkWordCounts& counts, std::uint64_t docs,
                      ChunkWordForm form) {
    // A counting worker writes a chunk per task: its buffers are kept from
    // one chunk to the next instead of being mapped and faulted in afresh.
    thread_local std::string raw;
    thread_local std::vector<unsigned char> compressed;
    static const ByteLevelPacked packed = pack_byte_level(build_byte_to_unicode_str(build_byte_to_unicode_cp()));
    const bool byte_level = form == ChunkWordForm::byte_level;
    // A byte-level symbol takes at most two bytes.
    raw.resize((byte_level ? 2 : 1) * counts.word_bytes() + 8 * counts.size());
    char* out = raw.data();
    counts.for_each([&](std::string_view word, std::uint32_t count) {
        std::size_t length = word.size();
        if (byte_level) {
            length = write_byte_level(word, packed, out + 4);
        } else {
            std::memcpy(out + 4, word.data(), length);
        }
        store_u32(out, static_cast<std::uint32_t>(length));
        out = store_u32(out + 4 + length, count);
    });
    raw.resize(static_cast<std::size_t>(out - raw.data()));

    libdeflate_compressor* compressor = chunk_compressor();
    if (compressor == nullptr) return false;
    compressed.resize(libdeflate_zlib_compress_bound(compressor, raw.size()));
    const std::size_t compressed_len =
        libdeflate_zlib_compress(compressor, raw.data(), raw.size(), compressed.data(), compressed.size());
    if (compressed_len == 0) return false;

    std::string header;
    header.reserve(kV2HeaderSize);
    header += "CBK2";
    put_u32(header, 2);
    put_u64(header, docs);
    put_u64(header, counts.size());
    put_u64(header, raw.size());
    put_u64(header, compressed_len);

    const std::string temp = chunk_temp_path(path);
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              std::fwrite(compressed.data(), 1, compressed_len, f) == compressed_len;
    // No fsync: a killed process loses nothing the kernel already holds, and
    // after a power loss a chunk left empty or zero-filled under its final name
    // fails its header or merge check with its path rather than passing.
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool read_chunk_header(const std::string& path, ChunkHeader& header) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char buf[kV2HeaderSize];
    if (!read_exact(in, buf, kHeadSize)) return false;
    ChunkHeader h;
    if (!parse_head(buf, h)) return false;
    if (h.version == 2) {
        if (!read_exact(in, buf + kHeadSize, kV2HeaderSize - kHeadSize)) return false;
        h.raw_size = get_u64(buf + 24);
        h.compressed_size = get_u64(buf + 32);
    }
    header = h;
    return true;
}

bool load_chunk_records(const std::string& path, ChunkRecords& out) {
    out = ChunkRecords{};
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff end = in.tellg();
    if (end < 0) return false;
    const auto file_size = static_cast<std::uint64_t>(end);
    in.seekg(0);
    char buf[kV2HeaderSize];
    if (!read_exact(in, buf, kHeadSize)) return false;
    ChunkHeader& h = out.header;
    if (!parse_head(buf, h)) return false;

    if (h.version == 1) {
        // Records follow directly; anything after the last one is ignored.
        out.raw.assign(file_size - kHeadSize, '\0');
        out.exact = false;
        return read_exact(in, out.raw.data(), out.raw.size());
    }

    if (!read_exact(in, buf + kHeadSize, kV2HeaderSize - kHeadSize)) return false;
    h.raw_size = get_u64(buf + 24);
    h.compressed_size = get_u64(buf + 32);
    if (h.compressed_size == 0 && h.raw_size != 0) return false;
    if (h.compressed_size > file_size - kV2HeaderSize) return false;
    if (h.raw_size / kMaxInflateRatio > h.compressed_size) return false;
    std::vector<unsigned char> compressed(h.compressed_size);
    if (!read_exact(in, reinterpret_cast<char*>(compressed.data()), compressed.size())) return false;
    // The stream must hold exactly raw_size bytes.
    out.raw.assign(h.raw_size, '\0');
    out.exact = true;
    libdeflate_decompressor* decompressor = chunk_decompressor();
    std::size_t out_len = 0;
    return decompressor != nullptr &&
           libdeflate_zlib_decompress(decompressor, compressed.data(), compressed.size(), out.raw.data(),
                                      out.raw.size(), &out_len) == LIBDEFLATE_SUCCESS &&
           out_len == h.raw_size;
}

bool merge_chunk_records(const ChunkRecords& records, GlobalWordCounts& global, std::uint64_t* docs) {
    if (docs) *docs += records.header.docs;
    return for_each_record(records.raw.data(), records.raw.size(), records.header.entries, records.exact,
                           [&](std::string_view word, std::uint32_t count) {
                               auto it = global.find(word);
                               if (it == global.end()) {
                                   global.emplace(std::string(word), count);
                               } else {
                                   it.value() += count;
                               }
                           });
}

bool merge_chunk_records(const ChunkRecords& records, MergedWordCounts& merged, std::uint64_t* docs) {
    if (docs) *docs += records.header.docs;
    // Lookups mostly wait for memory: words are hashed in batches, their
    // slots prefetched as they join (add_batch prefetches their entries).
    struct Pending {
        std::string_view word;
        std::uint64_t hash;
        std::uint32_t count;
    };
    constexpr std::size_t kBatch = 32;
    Pending batch[kBatch];
    std::size_t pending = 0;
    const auto flush = [&] {
        merged.add_batch(
            pending, [&](std::size_t j) { return batch[j].hash; },
            [&](std::size_t j) { merged.add_hashed(batch[j].word, batch[j].hash, batch[j].count); });
        pending = 0;
    };
    const bool ok = for_each_record(records.raw.data(), records.raw.size(), records.header.entries, records.exact,
                                    [&](std::string_view word, std::uint32_t count) {
                                        const std::uint64_t hash = MergedWordCounts::hash_of(word);
                                        merged.prefetch(hash);
                                        batch[pending++] = Pending{word, hash, count};
                                        if (pending == kBatch) flush();
                                    });
    flush();
    return ok;
}

bool merge_chunk_file(const std::string& path, GlobalWordCounts& global, std::uint64_t* docs) {
    ChunkRecords records;
    return load_chunk_records(path, records) && merge_chunk_records(records, global, docs);
}
