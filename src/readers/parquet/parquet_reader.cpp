// Reads the text column of a Parquet file: footer, metadata, column lookup,
// and the page loop of every row group's column chunk.
#include "readers/parquet/parquet_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "readers/parquet/byte_cursor.hpp"
#include "readers/parquet/metadata.hpp"
#include "readers/parquet/pages.hpp"

namespace {

using parquet::ChunkDictionary;
using parquet::ColumnChunk;
using parquet::PageHeader;

// Page headers are small unless they carry statistics; the first read takes
// this much and grows only when a header runs past it.
constexpr std::size_t kHeaderWindow = 1024;

// Owns one read-only descriptor for the whole read. The constructor never fails: a failed open
// leaves fd_ at -1, and callers must check is_open before any other call.
class ParquetFile {
public:
    explicit ParquetFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    // Copying is deleted because two copies would close the same descriptor twice.
    ParquetFile(const ParquetFile&) = delete;
    ParquetFile& operator=(const ParquetFile&) = delete;
    ~ParquetFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool is_open() const { return fd_ >= 0; }

    // Reports the size as of this call; the caller asks again after the footer is read and ignores
    // the result, because the same descriptor already answered once.
    bool size(std::int64_t& out) const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return false;
        out = static_cast<std::int64_t>(st.st_size);
        return true;
    }

    // Reads exactly n bytes at offset into out.
    bool read_at(std::int64_t offset, std::size_t n, std::string& out) const {
        // The buffer is sized before reading, so a failed read leaves out at length n with only a
        // prefix filled.
        out.resize(n);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
            // A read interrupted by a signal is retried, since it transferred nothing.
            if (got < 0 && errno == EINTR) continue;
            // A zero return means end of file, so a request running past the end fails instead of
            // returning fewer bytes.
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
};

// Holds per-file state for the page loop. file, path and callback are references to objects owned
// by for_each_parquet_text_record, which outlive the reader. window, payload and scratch are
// reused from page to page so their capacity carries over. dictionary belongs to the chunk being
// read.
struct ChunkReader {
    const ParquetFile& file;
    std::int64_t file_size;
    const std::string& path;
    std::int16_t max_definition_level;
    const RecordCallback& callback;
    std::string window;
    std::string payload;
    std::string scratch;
    ChunkDictionary dictionary;

    // Decodes the page header at offset, reading more of the file only when
    // the header runs past what was read.
    bool read_page_header(std::int64_t offset, PageHeader& header, std::size_t& header_size) {
        // The checks here also guarantee that header_size never carries the payload offset past
        // file_size, because the header is decoded from at most the remaining bytes.
        if (offset < 0 || offset >= file_size) return false;
        const auto available = static_cast<std::uint64_t>(file_size - offset);
        std::uint64_t want = kHeaderWindow;
        for (;;) {
            // Each attempt reads the window or the rest of the file, whichever is smaller.
            // Example: a 3010-byte header overruns 1024, then fits in 4096, or in the remainder if
            // that is shorter.
            const auto n = static_cast<std::size_t>(std::min(want, available));
            if (!file.read_at(offset, n, window)) return false;
            parquet::ByteCursor cursor(window);
            if (parquet::decode_page_header(cursor, header)) {
                header_size = cursor.position();
                return true;
            }
            // Growing only helps when the decoder ran out of bytes. A malformed header, or one cut
            // off by the end of the file, fails here instead.
            if (!cursor.overran() || n == available) return false;
            want *= 4;
        }
    }

    enum class Outcome { kDone, kFailed, kTryNext };

    // Page counts are summed without overflow, whatever the metadata claims.
    static void add_values(std::int64_t& values_read, std::int32_t page_values) {
        // values_read is never negative and page_values is checked non-negative before this call,
        // so the subtraction cannot overflow. An absurd sum sticks at INT64_MAX and later fails
        // the count comparison.
        if (page_values > INT64_MAX - values_read) {
            values_read = INT64_MAX;
        } else {
            values_read += page_values;
        }
    }

    // Page failures are found deep in the decoders, which know no file.
    Outcome fail_at(std::size_t row_group, std::int64_t offset, std::string& error) const {
        // Appends the row group and page offset to the decoder's message, so the reported error
        // points at the page.
        error += " (row group " + std::to_string(row_group) + ", page at offset " + std::to_string(offset) + ") in " +
                 path;
        return Outcome::kFailed;
    }

    // Reads the pages of one chunk from start until the declared value count is reached. It
    // returns kTryNext only when the very first header fails on a candidate that is not the last.
    Outcome read_pages(const ColumnChunk& chunk, std::size_t row_group, std::int64_t start, bool last_candidate,
                       const std::string& location, std::string& error) {
        // The dictionary is cleared for every attempt, so a chunk without a dictionary page cannot
        // decode ids against the previous chunk's dictionary.
        dictionary.values.clear();
        std::int64_t values_read = 0;
        std::int64_t offset = start;
        while (values_read < chunk.num_values) {
            PageHeader header;
            std::size_t header_size = 0;
            if (!read_page_header(offset, header, header_size)) {
                // Once values have reached the callback, trying another start would deliver them
                // twice, so the failure is final.
                if (values_read > 0 || last_candidate) {
                    error = "failed to parse parquet page header at offset " + std::to_string(offset) +
                            " (start=" + std::to_string(start) + ", " + location + ") in " + path;
                    return Outcome::kFailed;
                }
                return Outcome::kTryNext;
            }
            if (header.compressed_page_size < 0 || header.uncompressed_page_size < 0) {
                error = "invalid parquet page size";
                return fail_at(row_group, offset, error);
            }
            const std::int64_t payload_offset = offset + static_cast<std::int64_t>(header_size);
            const std::int64_t payload_size = header.compressed_page_size;
            // The size is checked against the file before reading, so a huge declared size fails
            // without resizing the payload buffer to it. payload_offset never exceeds file_size
            // here.
            if (payload_size > file_size - payload_offset ||
                !file.read_at(payload_offset, static_cast<std::size_t>(payload_size), payload)) {
                error = "failed to read parquet page payload";
                return fail_at(row_group, offset, error);
            }
            if (!read_page(chunk, header, values_read, error)) return fail_at(row_group, offset, error);
            // The next page header starts right after this payload.
            offset = payload_offset + payload_size;
        }
        // A last page holding more values than the chunk declares means the
        // footer and the pages describe different data.
        if (values_read != chunk.num_values) {
            error = "parquet pages hold " + std::to_string(values_read) + " values where the column chunk declares " +
                    std::to_string(chunk.num_values);
            return fail_at(row_group, start, error);
        }
        return Outcome::kDone;
    }

    // Dispatches on page type. A dictionary page fills dictionary for the chunk's later data
    // pages. Data pages are decoded and delivered through callback, and only then added to
    // values_read, so the count reflects delivered pages.
    bool read_page(const ColumnChunk& chunk, const PageHeader& header, std::int64_t& values_read,
                   std::string& error) {
        switch (header.type) {
            case parquet::kDictionaryPage: {
                if (!header.has_dictionary_page_header) {
                    error = "missing parquet dictionary page header";
                    return false;
                }
                // Encoding 2 is the older name writers still use for a PLAIN dictionary page.
                const std::int32_t encoding = header.dictionary_page_header.encoding;
                // Only PLAIN (0) and its older name (2) are accepted.
                if (encoding != 0 && encoding != 2) {
                    error = "unsupported parquet dictionary encoding";
                    return false;
                }
                return parquet::read_dictionary_page(header, chunk.codec, payload, dictionary, error);
            }
            case parquet::kDataPage: {
                if (!header.has_data_page_header) {
                    error = "missing parquet data page header";
                    return false;
                }
                if (header.data_page_header.num_values < 0) {
                    error = "invalid parquet data page value count";
                    return false;
                }
                if (!parquet::read_data_page_v1(header, chunk.codec, payload, max_definition_level, dictionary,
                                                scratch, callback, error)) {
                    return false;
                }
                add_values(values_read, header.data_page_header.num_values);
                return true;
            }
            case parquet::kDataPageV2: {
                if (!header.has_data_page_header_v2) {
                    error = "missing parquet data page v2 header";
                    return false;
                }
                if (header.data_page_header_v2.num_values < 0) {
                    error = "invalid parquet data page v2 value count";
                    return false;
                }
                if (!parquet::read_data_page_v2(header, chunk.codec, payload, max_definition_level, dictionary,
                                                scratch, callback, error)) {
                    return false;
                }
                add_values(values_read, header.data_page_header_v2.num_values);
                return true;
            }
            default:
                error = "unsupported parquet page type: " + std::to_string(header.type);
                return false;
        }
    }
};

// Up to two places where a column chunk may start: the first page offset the
// metadata gives, then another one should the first not hold a page header.
std::vector<std::int64_t> start_candidates(const ColumnChunk& chunk, std::int64_t file_size) {
    // Example: data=100, dict=40, file=40 gives sorted pages [40, 100] and primary 40. The order
    // becomes [40, 100, 40], so the alternative is 100 and the result is [40, 100].
    std::vector<std::int64_t> pages;
    if (chunk.data_page_offset >= 0) pages.push_back(chunk.data_page_offset);
    if (chunk.dictionary_page_offset >= 0) pages.push_back(chunk.dictionary_page_offset);
    std::sort(pages.begin(), pages.end());

    std::int64_t primary = -1;
    if (!pages.empty()) {
        // The lower of the data and dictionary offsets is taken as the start, because a dictionary
        // page precedes the data pages. file_offset is the start only when neither of the other
        // offsets is set.
        primary = pages.front();
    } else if (chunk.file_offset >= 0) {
        primary = chunk.file_offset;
    }
    std::vector<std::int64_t> order = pages;
    if (chunk.file_offset >= 0) order.push_back(chunk.file_offset);
    std::int64_t alternative = -1;
    // The alternative is the first offset that differs from primary, checked in sorted page order
    // and then file_offset.
    for (std::int64_t o : order) {
        if (o != primary) {
            alternative = o;
            break;
        }
    }

    std::vector<std::int64_t> out;
    for (std::int64_t o : {primary, alternative}) {
        // Offsets outside the file and duplicates are dropped. If data=1<<20 lies past the end and
        // file=4, only [4] remains; if nothing remains, the caller reports a bad start offset.
        if (o >= 0 && o < file_size && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
    }
    return out;
}

// The footer's own counts must agree before any value is delivered: the
// file's row count with its row groups', a chunk for every column in every
// row group, and (the text column not being repeated) one value per row.
bool check_footer_counts(const parquet::FileMetaData& meta, std::size_t leaf_count, std::size_t index,
                         const std::string& text_field, const std::string& path, std::string& error) {
    std::int64_t rows = 0;
    for (std::size_t r = 0; r < meta.row_groups.size(); ++r) {
        const parquet::RowGroup& rg = meta.row_groups[r];
        auto where = [r] { return " (row group " + std::to_string(r) + ")"; };
        // The row total saturates at INT64_MAX instead of overflowing, so a huge sum compares
        // unequal to num_rows.
        rows = rg.num_rows > INT64_MAX - rows ? INT64_MAX : rows + rg.num_rows;
        if (rg.columns.size() != leaf_count) {
            error = "parquet row group has " + std::to_string(rg.columns.size()) + " column chunks for " +
                    std::to_string(leaf_count) + " columns: " + path + where();
            return false;
        }
        // Safe to index because the size check just above guarantees columns holds leaf_count
        // entries and index is below it.
        const ColumnChunk& chunk = rg.columns[index];
        if (!chunk.has_meta_data) {
            error = "parquet column chunk without metadata for field: " + text_field + " in " + path + where();
            return false;
        }
        if (chunk.num_values != rg.num_rows) {
            error = "parquet value count mismatch for field: " + text_field + " in " + path + where() + ": " +
                    std::to_string(chunk.num_values) + " values for " + std::to_string(rg.num_rows) + " rows";
            return false;
        }
    }
    if (rows != meta.num_rows) {
        error = "parquet row count mismatch: the file declares " + std::to_string(meta.num_rows) +
                " rows, its row groups " + std::to_string(rows) + ": " + path;
        return false;
    }
    return true;
}

bool read_footer(const ParquetFile& file, const std::string& path, parquet::FileMetaData& meta, std::string& error) {
    std::int64_t size = 0;
    if (!file.size(size)) {
        error = "failed to read parquet footer: " + path;
        return false;
    }
    // A valid file needs at least the leading magic, a 4-byte length and the trailing magic, which
    // is 12 bytes.
    if (size <= 11) {
        error = "invalid parquet file: too small: " + path;
        return false;
    }
    std::string tail;
    if (!file.read_at(size - 8, 8, tail)) {
        error = "failed to read parquet footer: " + path;
        return false;
    }
    // The last 8 bytes hold a little-endian metadata length followed by the magic.
    if (tail.compare(4, 4, "PAR1") != 0) {
        error = "invalid parquet magic in footer: " + path;
        return false;
    }
    std::uint32_t length = 0;
    parquet::ByteCursor c(tail);
    (void)c.read_u32_le(length);
    // The metadata and the 8-byte tail must both fit in the file. Example: a 20-byte file claiming
    // length 13 needs 21 bytes and is refused.
    if (size < static_cast<std::int64_t>(length) + 8) {
        error = "invalid parquet metadata length: " + path;
        return false;
    }
    // Zero-length metadata cannot decode, so it is reported as a parse failure.
    if (length == 0) {
        error = "failed to parse parquet metadata: " + path;
        return false;
    }
    std::string bytes;
    // The metadata sits immediately before the 8-byte tail.
    if (!file.read_at(size - 8 - static_cast<std::int64_t>(length), length, bytes)) {
        error = "failed to read parquet metadata: " + path;
        return false;
    }
    if (!parquet::decode_file_metadata(bytes, meta)) {
        error = "failed to parse parquet metadata: " + path;
        return false;
    }
    return true;
}

}  // namespace

bool for_each_parquet_text_record(const std::string& path, const std::string& text_field,
                                  const RecordCallback& callback, std::string& error) {
    ParquetFile file(path);
    if (!file.is_open()) {
        error = "failed to open parquet file: " + path;
        return false;
    }
    parquet::FileMetaData meta;
    if (!read_footer(file, path, meta, error)) return false;
    std::int64_t file_size = 0;
    (void)file.size(file_size);

    std::vector<ParquetLeafColumn> leaves;
    if (!parquet::build_leaf_columns(meta.schema, leaves)) {
        error = "failed to build parquet schema leaf columns: " + path;
        return false;
    }
    // An empty schema has no columns and therefore no records, which counts as success.
    if (meta.schema.empty()) return true;
    meta.schema.clear();

    // A negative index means no leaf matches text_field.
    const long index = parquet::find_text_column(leaves, text_field);
    if (index < 0) {
        error = "parquet text field not found: " + text_field + " in " + path;
        return false;
    }
    const ParquetLeafColumn& leaf = leaves[static_cast<std::size_t>(index)];
    if (leaf.max_repetition_level != 0) {
        error = "repeated parquet field is not supported for text extraction: " + text_field + " in " + path;
        return false;
    }
    if (leaf.physical_type != parquet::kByteArray) {
        error = "parquet field type is not BYTE_ARRAY for text extraction: " + text_field + " in " + path;
        return false;
    }

    // All footer counts are checked before any page is read, so a mismatch fails the file before
    // any record is delivered.
    if (!check_footer_counts(meta, leaves.size(), static_cast<std::size_t>(index), text_field, path, error)) {
        return false;
    }

    // One reader serves every row group, so its buffers are reused across chunks.
    ChunkReader reader{file, file_size, path, leaf.max_definition_level, callback, {}, {}, {}, {}};
    for (std::size_t r = 0; r < meta.row_groups.size(); ++r) {
        const ColumnChunk& chunk = meta.row_groups[r].columns[static_cast<std::size_t>(index)];
        // A chunk with no values is skipped before its offsets are looked at, so even a bogus
        // offset in it is harmless.
        if (chunk.num_values <= 0) continue;
        if (chunk.type != parquet::kByteArray) {
            error = "parquet column type mismatch for field: " + text_field + " in " + path;
            return false;
        }
        const std::string location = "data=" + std::to_string(chunk.data_page_offset) +
                                     ", dict=" + std::to_string(chunk.dictionary_page_offset) +
                                     ", file=" + std::to_string(chunk.file_offset);
        const std::vector<std::int64_t> candidates = start_candidates(chunk, file_size);
        if (candidates.empty()) {
            error = "invalid parquet column start offset for field: " + text_field + " in " + path + " (" +
                    location + ")";
            return false;
        }
        // Candidates are tried in order. Because the last one is flagged, read_pages never returns
        // kTryNext for it, and the loop always ends with kDone or kFailed.
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const bool last = i + 1 == candidates.size();
            const auto outcome = reader.read_pages(chunk, r, candidates[i], last, location, error);
            if (outcome == ChunkReader::Outcome::kFailed) return false;
            if (outcome == ChunkReader::Outcome::kDone) break;
        }
    }
    return true;
}
