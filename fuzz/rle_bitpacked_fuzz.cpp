// Fuzz target: the RLE/bit-packed hybrid, through both the array decoder and
// the streaming dictionary-id path, which must agree value for value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readers/parquet/pages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Two bytes of value count, then a dictionary-id section: bit width byte and runs.
    const std::uint64_t count = data[0] | (static_cast<std::uint64_t>(data[1]) << 8);
    const std::string_view section(reinterpret_cast<const char*>(data) + 2, size - 2);
    const unsigned bit_width = static_cast<std::uint8_t>(section[0]);

    std::vector<std::uint32_t> ids;
    std::size_t consumed = 0;
    std::string error;
    const bool decoded = decode_rle_bitpacked(section.substr(1), bit_width, count, ids, consumed, error);
    if (decoded && (ids.size() != count || consumed > section.size() - 1)) __builtin_trap();

    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 64; ++i) v.push_back(std::to_string(i));
        return v;
    }();
    static const std::vector<std::string_view> dictionary(names.begin(), names.end());
    std::vector<std::uint32_t> delivered;
    std::string deliver_error;
    const bool ok = deliver_page_values(8, section, count, {}, 0, dictionary, [&](std::string_view v) {
        delivered.push_back(static_cast<std::uint32_t>(std::stoul(std::string(v))));
    }, deliver_error);

    if (decoded) {
        // The direct stream decodes, so delivery reads it too: the same ids,
        // up to the first one outside the dictionary.
        std::size_t in_range = 0;
        while (in_range < ids.size() && ids[in_range] < dictionary.size()) ++in_range;
        if (ok != (in_range == ids.size())) __builtin_trap();
        if (delivered.size() != in_range) __builtin_trap();
        for (std::size_t i = 0; i < in_range; ++i) {
            if (delivered[i] != ids[i]) __builtin_trap();
        }
    }
    return 0;
}
