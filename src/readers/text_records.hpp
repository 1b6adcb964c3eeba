// One entry point for reading the text field of every document of a corpus
// file, whatever its form: JSON, JSON Lines, NDJSON (plain, gzip, xz) or Parquet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "readers/line_readers.hpp"
#include "readers/record_callback.hpp"

// Kind of a corpus file, decided from its name alone.
enum class InputFormat { Unknown, Json, Jsonl, JsonGz, JsonlGz, JsonXz, JsonlXz, Parquet };

// Case-sensitive suffix test: ".jsonl.gz"/".ndjson.gz", ".json.gz", ".jsonl.xz"/
// ".ndjson.xz", ".json.xz", ".jsonl"/".ndjson", ".json", ".parquet".
InputFormat detect_input_format(std::string_view path);

// Drives source and hands the non-empty text field value of every line that
// has one to callback, adding 1 to count for each. Lines without the field,
// with a non-string value or malformed JSON yield nothing. Returns what the
// source returned.
[[nodiscard]] bool for_each_text_record_in_lines(const LineSource& source, std::string_view text_field,
                                                 const RecordCallback& callback, std::uint64_t& count);

// Calls callback once per non-empty text field value of the file at path, in
// file order. Files with an unrecognised name are read as JSON Lines. JSON
// files are read as documents: one object, an array of objects, or a sequence
// of either (see JsonDocumentStream); a top-level array never has to fit in
// memory. False with error set when the file cannot be read or a JSON file is
// malformed; records delivered before the failure stay delivered. Exceptions
// from callback pass through.
[[nodiscard]] bool for_each_text_record(const std::string& path, const std::string& text_field,
                                        const RecordCallback& callback, std::string& error);

// The same with a bound on what one line (one document of a JSON file) may
// take: longer ones are skipped and tallied in limit.skipped. Parquet values
// are not bounded here. The form above uses the ceiling and keeps no tally.
[[nodiscard]] bool for_each_text_record(const std::string& path, const std::string& text_field,
                                        const RecordCallback& callback, std::string& error, LineLimit& limit);

// The line bound for a memory budget in MiB (0 for none): an eighth of the
// budget, at least 1 MiB, never more than kLineCeilingBytes.
std::uint64_t line_limit_for_budget(std::uint64_t max_memory_mb);
