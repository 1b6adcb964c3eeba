// Bounds-checked reading of untrusted bytes: every read either lies within the
// buffer or fails, so a truncated input can never look like zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parquet {

class ByteCursor {
public:
    ByteCursor() = default;
    explicit ByteCursor(std::string_view data) : data_(data) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ >= data_.size(); }
    // True once a read wanted more bytes than were left; callers reading a
    // window of a larger file use it to tell "need more bytes" from "malformed".
    bool overran() const { return overran_; }

    bool read_byte(std::uint8_t& out) {
        if (pos_ >= data_.size()) return overrun();
        out = static_cast<std::uint8_t>(data_[pos_++]);
        return true;
    }

    bool read_bytes(std::size_t n, std::string_view& out) {
        if (n > remaining()) return overrun();
        out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }

    bool skip(std::size_t n) {
        if (n > remaining()) return overrun();
        pos_ += n;
        return true;
    }

    // Little-endian unsigned integer of `n` bytes (n <= 8).
    bool read_le(std::size_t n, std::uint64_t& out) {
        if (n > remaining()) return overrun();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
        }
        pos_ += n;
        out = v;
        return true;
    }

    bool read_u32_le(std::uint32_t& out) {
        std::uint64_t v = 0;
        if (!read_le(4, v)) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }

    // Unsigned LEB128 of at most 10 bytes; a tenth byte that still has its
    // continuation bit set is malformed.
    bool read_varint(std::uint64_t& out) {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            std::uint8_t b = 0;
            if (!read_byte(b)) return false;
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                out = v;
                return true;
            }
        }
        return false;
    }

private:
    bool overrun() {
        overran_ = true;
        return false;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
    bool overran_ = false;
};

}  // namespace parquet
