// Format dispatch from file name to reader, the per-line record pass and the
// whole-document pass for JSON files whose lines yield nothing.
#include "readers/text_records.hpp"

#include <array>

#include "readers/json_scan.hpp"
#include "readers/parquet/parquet_reader.hpp"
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

// One object at pos: every occurrence of the text field with a string value
// becomes a record; other values, nested objects included, are skipped whole.
bool parse_object_record(std::string_view text, std::size_t& pos, std::string_view field, std::string& key_scratch,
                         std::string& value_scratch, const RecordCallback& callback) {
    const std::size_t n = text.size();
    skip_json_whitespace(text, pos);
    if (pos >= n || text[pos] != '{') return false;
    ++pos;
    for (;;) {
        skip_json_whitespace(text, pos);
        if (pos >= n) return false;
        if (text[pos] == '}') {
            ++pos;
            return true;
        }
        std::string_view key;
        if (!scan_json_string(text, pos, key_scratch, key)) return false;
        skip_json_whitespace(text, pos);
        if (pos >= n || text[pos] != ':') return false;
        ++pos;
        skip_json_whitespace(text, pos);
        if (key == field && pos < n && text[pos] == '"') {
            std::string_view value;
            if (!scan_json_string(text, pos, value_scratch, value)) return false;
            if (!value.empty()) callback(value);
        } else if (!skip_json_value(text, pos)) {
            return false;
        }
        skip_json_whitespace(text, pos);
        if (pos >= n) return false;
        if (text[pos] == ',') {
            ++pos;
            continue;
        }
        if (text[pos] == '}') {
            ++pos;
            return true;
        }
        return false;
    }
}

// An empty document, one object, or an array whose object elements are
// records (other elements are skipped; a trailing comma is tolerated).
bool parse_whole_document(std::string_view text, std::string_view field, const RecordCallback& callback) {
    const std::size_t n = text.size();
    std::string key_scratch;
    std::string value_scratch;
    std::size_t pos = 0;
    skip_json_whitespace(text, pos);
    if (pos >= n) return true;
    if (text[pos] == '{') return parse_object_record(text, pos, field, key_scratch, value_scratch, callback);
    if (text[pos] != '[') return false;
    ++pos;
    for (;;) {
        skip_json_whitespace(text, pos);
        if (pos >= n) return false;
        if (text[pos] == ']') return true;
        if (text[pos] == '{') {
            if (!parse_object_record(text, pos, field, key_scratch, value_scratch, callback)) return false;
        } else if (!skip_json_value(text, pos)) {
            return false;
        }
        skip_json_whitespace(text, pos);
        if (pos >= n) return false;
        if (text[pos] == ',') {
            ++pos;
            continue;
        }
        return text[pos] == ']';
    }
}

bool read_whole_document(InputFormat format, const std::string& path, std::string& out) {
    switch (format) {
        case InputFormat::JsonGz: return read_gz_file_all(path, out);
        case InputFormat::JsonXz: return read_xz_file_all(path, out);
        default: return read_plain_file_all(path, out);
    }
}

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

bool for_each_text_record(const std::string& path, const std::string& text_field, const RecordCallback& callback,
                          std::string& error) {
    const InputFormat format = detect_input_format(path);
    if (format == InputFormat::Parquet) return for_each_parquet_text_record(path, text_field, callback, error);

    bool (*reader)(const std::string&, const LineCallback&) = read_text_lines;
    const char* failure = "failed to read text lines: ";
    bool whole_document_fallback = false;
    switch (format) {
        case InputFormat::Jsonl: break;
        case InputFormat::JsonlGz:
            reader = read_gz_lines;
            failure = "failed to read gz lines: ";
            break;
        case InputFormat::JsonlXz:
            reader = read_xz_lines;
            failure = "failed to read xz lines: ";
            break;
        case InputFormat::Json:
        case InputFormat::JsonGz:
        case InputFormat::JsonXz:
            if (format == InputFormat::JsonGz) reader = read_gz_lines;
            if (format == InputFormat::JsonXz) reader = read_xz_lines;
            failure = "failed to read json stream: ";
            whole_document_fallback = true;
            break;
        case InputFormat::Unknown:
            failure = "unsupported input format: ";
            break;
        case InputFormat::Parquet: break;
    }

    std::uint64_t count = 0;
    const LineSource source = [&](const LineCallback& on_line) { return reader(path, on_line); };
    if (!for_each_text_record_in_lines(source, text_field, callback, count)) {
        error = failure + path;
        return false;
    }
    if (!whole_document_fallback || count > 0) return true;

    // Lines gave nothing: the file may be one document spread over lines in
    // a way that splits keys from their values.
    std::string document;
    if (!read_whole_document(format, path, document)) {
        error = "failed to read full json document: " + path;
        return false;
    }
    if (!parse_whole_document(document, text_field, callback)) {
        error = "failed to parse json document: " + path;
        return false;
    }
    return true;
}
