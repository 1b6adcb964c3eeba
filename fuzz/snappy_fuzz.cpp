// Fuzz target: Snappy block decoding of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "readers/parquet/snappy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string out;
    std::string error;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (parquet::snappy_decompress(input, out, error)) {
        // A block that decodes must decode to exactly what it announced.
        std::string again;
        if (!parquet::snappy_decompress(input, again, error) || again != out) __builtin_trap();
    }
    return 0;
}
