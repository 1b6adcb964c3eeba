// Fuzz target: the whole Parquet reader on a file holding the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "readers/parquet/parquet_reader.hpp"

namespace {

struct TooManyRecords {};

const std::string& scratch_path() {
    static const std::string path = [] {
        char name[] = "/tmp/skeinwork_parquet_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { std::remove(scratch_path().c_str()); });
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratch_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    for (const char* field : {"text", "meta.text"}) {
        std::uint64_t records = 0;
        std::string error;
        try {
            // Run-length pages may legitimately repeat a value billions of
            // times; the target stops early rather than time out.
            const bool ok = for_each_parquet_text_record(path, field, [&](std::string_view v) {
                if (v.empty()) __builtin_trap();
                if (++records > 100000) throw TooManyRecords{};
            }, error);
            if (!ok && error.empty()) __builtin_trap();
        } catch (const TooManyRecords&) {
        }
    }
    return 0;
}
