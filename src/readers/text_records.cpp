// Format dispatch from file name to reader: the per-line record pass for JSON
// Lines, the document pass for JSON files.
#include "readers/text_records.hpp"

#include <algorithm>
#include <array>

#include "readers/json_documents.hpp"
#include "readers/json_scan.hpp"
#include "readers/parquet/parquet_reader.hpp"
#include "text/activity_note.hpp"
#include "text/utf8.hpp"

namespace {

struct SuffixFormat {
    std::string_view suffix;
    InputFormat format;
};

constexpr std::array<SuffixFormat, 10> kSuffixFormats{{
    {".jsonl.gz", InputFormat::JsonlGz},
    {".ndjson.gz", InputFormat::JsonlGz},
    {".json.gz", InputFormat::JsonGz},
    {".jsonl.xz", InputFormat::JsonlXz},
    {".ndjson.xz", InputFormat::JsonlXz},
    {".json.xz", InputFormat::JsonXz},
    {".jsonl", InputFormat::Jsonl},
    {".ndjson", InputFormat::Jsonl},
    {".json", InputFormat::Json},
    {".parquet", InputFormat::Parquet},
}};

}  // namespace

InputFormat detect_input_format(std::string_view path) {
    for (const auto& entry : kSuffixFormats) {
        if (ends_with(path, entry.suffix)) return entry.format;
    }
    return InputFormat::Unknown;
}

bool for_each_text_record_in_lines(const LineSource& source, std::string_view text_field,
                                   const RecordCallback& callback, std::uint64_t& count) {
    std::string key_scratch;
    std::string value_scratch;
    return source([&](std::string_view line) {
        if (line.empty()) return;
        std::string_view value;
        if (!find_json_field(line, text_field, key_scratch, value_scratch, value) || value.empty()) return;
        callback(value);
        ++count;
    });
}

std::uint64_t line_limit_for_budget(std::uint64_t max_memory_mb) {
    if (max_memory_mb == 0) return kLineCeilingBytes;
    constexpr std::uint64_t kFloor = std::uint64_t{1} << 20;
    // A line is held once by the reader and copied once more by the caller.
    const std::uint64_t share = max_memory_mb > (kLineCeilingBytes >> 17) ? kLineCeilingBytes : (max_memory_mb << 20) / 8;
    return std::clamp(share, kFloor, kLineCeilingBytes);
}

bool for_each_text_record(const std::string& path, const std::string& text_field, const RecordCallback& callback,
                          std::string& error) {
    LineLimit limit;
    return for_each_text_record(path, text_field, callback, error, limit);
}

bool for_each_text_record(const std::string& path, const std::string& text_field, const RecordCallback& callback,
                          std::string& error, LineLimit& limit) {
    const ActivityNote note("reading", path);
    const InputFormat format = detect_input_format(path);
    if (format == InputFormat::Parquet) return for_each_parquet_text_record(path, text_field, callback, error);

    if (format == InputFormat::Json || format == InputFormat::JsonGz || format == InputFormat::JsonXz) {
        const Packing packing = format == InputFormat::JsonGz   ? Packing::gzip
                                : format == InputFormat::JsonXz ? Packing::xz
                                                                : Packing::plain;
        JsonDocumentStream documents(text_field, callback, limit);
        if (!read_file_blocks(path, packing, [&](std::string_view block) { return documents.feed(block); })) {
            error = "failed to read json stream: " + path;
            return false;
        }
        if (!documents.finish()) {
            error = "failed to parse json document: " + path;
            return false;
        }
        return true;
    }

    bool (*reader)(const std::string&, const LineCallback&, LineLimit&) = read_text_lines;
    const char* failure = "failed to read text lines: ";
    if (format == InputFormat::JsonlGz) {
        reader = read_gz_lines;
        failure = "failed to read gz lines: ";
    } else if (format == InputFormat::JsonlXz) {
        reader = read_xz_lines;
        failure = "failed to read xz lines: ";
    } else if (format == InputFormat::Unknown) {
        failure = "unsupported input format: ";
    }
    std::uint64_t count = 0;
    const LineSource source = [&](const LineCallback& on_line) { return reader(path, on_line, limit); };
    if (!for_each_text_record_in_lines(source, text_field, callback, count)) {
        error = failure + path;
        return false;
    }
    return true;
}
