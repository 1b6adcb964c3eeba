// Line-by-line readers for plain, gzip and xz corpus files, and whole-file
// reads of the compressed forms.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Receives one line without its terminator. The view points into the reader's
// buffer and is valid only during the call.
using LineCallback = std::function<void(std::string_view line)>;

// Reads one file and calls the line callback once per line; false when the
// file could not be read.
using LineSource = std::function<bool(const LineCallback& on_line)>;

// Plain file split on LF; one trailing CR is removed from each line. A last
// line without LF is delivered; empty lines are delivered as empty views.
// False when the file cannot be opened or a read fails part way.
[[nodiscard]] bool read_text_lines(const std::string& path, const LineCallback& on_line);

// Gzip file through zlib's gz interface: concatenated members are read one
// after another, a file that is not gzip is read as it stands. Every trailing
// CR of a line is removed. False when the file cannot be opened, the
// compressed data is damaged, or it ends inside a member.
[[nodiscard]] bool read_gz_lines(const std::string& path, const LineCallback& on_line);

// Xz file: only its first stream is decoded (anything after it is ignored);
// one trailing CR is removed from each line. False when the file cannot be
// opened, the decoder cannot start, or the stream is damaged or truncated; the
// lines before the damage have been delivered by then, a partial last line is
// not.
[[nodiscard]] bool read_xz_lines(const std::string& path, const LineCallback& on_line);

// Whole decompressed content into out (cleared first). Same failure rules as
// the line readers of the same compression.
[[nodiscard]] bool read_gz_file_all(const std::string& path, std::string& out);
[[nodiscard]] bool read_xz_file_all(const std::string& path, std::string& out);

// Whole content of a plain file into out (cleared first).
[[nodiscard]] bool read_plain_file_all(const std::string& path, std::string& out);
