// Fuzz target: the completion list reader on a list whose signature matches,
// then an appended record for a path taken from the input, which must read
// back with the same counts.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "scratch_file.hpp"
#include "inputs/input_paths.hpp"
#include "shards/completion_list.hpp"

using namespace skeinwork::tokenize::detail;

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        std::string p = make_scratch_file(".txt");
        remove_at_exit(p);
        return p;
    }();
    return path;
}

constexpr std::string_view kSignature = "tokenizer=/t.json|1|2;text_field=text";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string body = "signature=" + std::string(kSignature) + "\n";
    body.append(input);
    write_scratch_file(scratch_path(), reinterpret_cast<const std::uint8_t*>(body.data()), body.size());

    CompletionRecords records;
    std::string error;
    if (!init_completion_records(scratch_path(), std::string(kSignature), true, records, error)) __builtin_trap();
    for (const auto& [key, record] : records) {
        if (!record.valid) __builtin_trap();
    }

    // Round trip of one record whose path is the first input line. Line breaks
    // cannot be part of a recorded path, since the list is read line by line.
    const std::string_view first = input.substr(0, input.find('\n'));
    if (first.empty() || first.find('\r') != std::string_view::npos) return 0;
    FileTask task;
    task.source = std::string(first);
    task.id = skeinwork::tokenize::normalize_path_for_compare(task.source);
    task.size_bytes = size;
    task.mtime_ns = -static_cast<std::int64_t>(size);
    PartResult result;
    result.docs = 3;
    result.tokens = 5;
    result.truncated = 2;
    result.stream_end = 7;
    std::mutex mutex;
    if (!append_completion_record(scratch_path(), task, result, mutex, error)) __builtin_trap();
    CompletionRecords reread;
    if (!init_completion_records(scratch_path(), std::string(kSignature), true, reread, error)) __builtin_trap();
    PartResult reused;
    if (!completion_is_reusable(task, reread, reused) || reused.docs != 3 || reused.tokens != 5 ||
        reused.truncated != 2 || reused.stream_end != 7) {
        __builtin_trap();
    }
    return 0;
}
