// Reads every text record of the given corpus files with the library's reader and a callback
// that only counts, so the peer benchmark can time the reader alone.
#include <chrono>
#include <cstdio>
#include <string>

#include "readers/text_records.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: read_records FILE...\n");
        return 2;
    }
    unsigned long long records = 0, bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i < argc; ++i) {
        std::string error;
        if (!for_each_text_record(argv[i], "text", [&](std::string_view text) {
                ++records;
                bytes += text.size();
            }, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"records\": %llu, \"text_bytes\": %llu, \"seconds\": %.6f}\n", records, bytes, secs);
    return 0;
}
