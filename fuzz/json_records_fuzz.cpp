// Fuzz target: the JSON field scanner line by line, and the reader of a whole
// .json file (line pass, then whole-document pass when no line held a record).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "readers/json_scan.hpp"
#include "readers/text_records.hpp"
#include "scratch_file.hpp"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        std::string p = make_scratch_file(".json");
        remove_at_exit(p);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The allocating and the allocation-free field lookups must agree on every line.
    std::string key_scratch;
    std::string value_scratch;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        std::string owned;
        std::string_view view;
        const bool a = extract_json_field(line, "text", owned);
        const bool b = find_json_field(line, "text", key_scratch, value_scratch, view);
        if (a != b || (a && owned != view)) __builtin_trap();
        start = end + 1;
    }

    std::size_t pos = 0;
    std::string decoded;
    if (!input.empty() && input[0] == '"' && parse_json_string(input, pos, decoded) && pos > input.size()) {
        __builtin_trap();
    }
    pos = 0;
    if (skip_json_value(input, pos) && pos > input.size()) __builtin_trap();

    const std::string& path = scratch_path();
    write_scratch_file(path, data, size);
    std::string error;
    std::uint64_t records = 0;
    const bool ok = for_each_text_record(path, "text", [&](std::string_view v) {
        if (v.empty()) __builtin_trap();
        ++records;
    }, error);
    if (!ok && error.empty()) __builtin_trap();
    return 0;
}
