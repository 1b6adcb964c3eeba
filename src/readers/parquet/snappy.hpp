// Decoder of the raw (unframed) Snappy block format used for Parquet pages.
#pragma once

#include <string>
#include <string_view>

namespace parquet {

// Replaces `out` with the decompressed block; false with a message in `error`
// when the block is malformed or its length differs from its preamble.
[[nodiscard]] bool snappy_decompress(std::string_view input, std::string& out, std::string& error);

}  // namespace parquet
