// Test helper: reads one text column of a Parquet file and writes each record
// to standard output as an 8-byte little-endian length followed by its bytes;
// with --stats, prints only the record count, byte count and reading time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "readers/parquet/parquet_reader.hpp"

int main(int argc, char** argv) {
    bool stats = argc == 4 && std::strcmp(argv[1], "--stats") == 0;
    if (argc != 3 && !stats) {
        std::fprintf(stderr, "usage: skeinwork_parquet_dump [--stats] FILE TEXT_FIELD\n");
        return 2;
    }
    const std::string path = argv[stats ? 2 : 1];
    const std::string field = argv[stats ? 3 : 2];
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = for_each_parquet_text_record(path, field, [&](std::string_view record) {
        ++records;
        bytes += record.size();
        if (stats) return;
        unsigned char len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(record.size() >> (8 * i));
        std::fwrite(len, 1, 8, stdout);
        std::fwrite(record.data(), 1, record.size(), stdout);
    }, error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    if (!ok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (stats) std::printf("%llu %llu %.6f\n", static_cast<unsigned long long>(records),
                           static_cast<unsigned long long>(bytes), seconds);
    return 0;
}
