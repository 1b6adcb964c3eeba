// Hand-built Parquet files for the structural cases a real writer never
// produces: damaged footers, odd chunk offsets, truncated headers.
#include "readers/parquet/parquet_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Minimal Thrift compact writer for the fields the reader looks at.
class Compact {
public:
    std::string out;

    void field(int id, int type) {
        const int delta = id - last_.back();
        if (delta > 0 && delta <= 15) {
            out.push_back(static_cast<char>((delta << 4) | type));
        } else {
            out.push_back(static_cast<char>(type));
            zigzag(id);
        }
        last_.back() = id;
    }
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    void zigzag(std::int64_t v) { varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
    void i32(int id, std::int64_t v) {
        field(id, 5);
        zigzag(v);
    }
    void i64(int id, std::int64_t v) {
        field(id, 6);
        zigzag(v);
    }
    void binary(int id, const std::string& s) {
        field(id, 8);
        varint(s.size());
        out += s;
    }
    void begin_struct(int id) {
        field(id, 12);
        last_.push_back(0);
    }
    void begin_list(int id, int element_type, std::size_t count) {
        field(id, 9);
        if (count < 15) {
            out.push_back(static_cast<char>((count << 4) | element_type));
        } else {
            out.push_back(static_cast<char>(0xF0 | element_type));
            varint(count);
        }
    }
    // Starts a struct that is an element of a list.
    void begin_element() { last_.push_back(0); }
    void end_struct() {
        out.push_back(0);
        last_.pop_back();
    }

private:
    std::vector<int> last_{0};
};

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string plain(std::initializer_list<std::string> values) {
    std::string s;
    for (const auto& v : values) s += le32(static_cast<std::uint32_t>(v.size())) + v;
    return s;
}

std::string page(int type, const std::string& payload, int num_values, int encoding = 0) {
    Compact c;
    c.i32(1, type);
    c.i32(2, static_cast<std::int64_t>(payload.size()));
    c.i32(3, static_cast<std::int64_t>(payload.size()));
    c.begin_struct(type == 2 ? 7 : 5);
    c.i32(1, num_values);
    c.i32(2, encoding);
    c.end_struct();
    c.end_struct();
    return c.out + payload;
}

std::string data_page(std::initializer_list<std::string> values) {
    return page(0, plain(values), static_cast<int>(values.size()));
}

struct Chunk {
    Chunk(std::vector<std::string> p, std::int64_t n, bool dictionary = false)
        : pages(std::move(p)), num_values(n), first_is_dictionary(dictionary) {}
    std::vector<std::string> pages;
    std::int64_t num_values = 0;
    bool first_is_dictionary = false;
    // Offsets default to where the pages are; -1 leaves a field out.
    std::optional<std::int64_t> data_page_offset, dictionary_page_offset, file_offset;
    std::int32_t type = 6;
    std::optional<std::int64_t> rows;  // the row group's row count; num_values when unset
};

struct SchemaNode {
    std::string name;
    int type;  // -1 for a group
    int repetition;
    int num_children;
};

const std::vector<SchemaNode> kTextSchema = {{"schema", -1, 0, 1}, {"text", 6, 0, 0}};

std::string build_file(const std::vector<Chunk>& chunks, const std::vector<SchemaNode>& schema = kTextSchema,
                       std::optional<std::int64_t> file_rows = std::nullopt) {
    std::string file = "PAR1";
    Compact m;
    m.begin_list(2, 12, schema.size());
    for (const SchemaNode& n : schema) {
        m.begin_element();
        if (n.type >= 0) m.i32(1, n.type);
        if (n.num_children == 0 || n.repetition != 0) m.i32(3, n.repetition);
        m.binary(4, n.name);
        if (n.num_children > 0) m.i32(5, n.num_children);
        m.end_struct();
    }
    std::int64_t rows = 0;
    for (const Chunk& c : chunks) rows += c.rows.value_or(c.num_values);
    m.i64(3, file_rows.value_or(rows));
    m.begin_list(4, 12, chunks.size());
    for (const Chunk& c : chunks) {
        const auto start = static_cast<std::int64_t>(file.size());
        std::int64_t data_start = start;
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            if (i == 1 && c.first_is_dictionary) data_start = static_cast<std::int64_t>(file.size());
            file += c.pages[i];
        }
        const std::int64_t data = c.data_page_offset.value_or(data_start);
        const std::int64_t dict = c.dictionary_page_offset.value_or(c.first_is_dictionary ? start : -1);
        const std::int64_t file_offset = c.file_offset.value_or(-1);
        m.begin_element();
        m.begin_list(1, 12, 1);
        m.begin_element();
        if (file_offset >= 0) m.i64(2, file_offset);
        m.begin_struct(3);
        m.i32(1, c.type);
        m.begin_list(3, 8, 1);
        m.varint(4);
        m.out += "text";
        m.i32(4, 0);
        m.i64(5, c.num_values);
        if (data >= 0) m.i64(9, data);
        if (dict >= 0) m.i64(11, dict);
        m.end_struct();
        m.end_struct();
        m.i64(3, c.rows.value_or(c.num_values));
        m.end_struct();
    }
    m.end_struct();
    return file + m.out + le32(static_cast<std::uint32_t>(m.out.size())) + "PAR1";
}

class ParquetFileTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("skeinwork_parquet_test_" + std::to_string(::getpid()) + ".parquet"))
                    .string();
    }
    void TearDown() override { std::filesystem::remove(path_); }

    bool read(const std::string& bytes, const std::string& field = "text") {
        std::ofstream(path_, std::ios::binary) << bytes;
        records.clear();
        error.clear();
        return for_each_parquet_text_record(path_, field, [this](std::string_view v) { records.emplace_back(v); },
                                            error);
    }

    std::string path_;
    std::vector<std::string> records;
    std::string error;
};

}  // namespace

TEST_F(ParquetFileTest, ReadsPagesOfEveryRowGroup) {
    Chunk a{{data_page({"a", "", "b"}), data_page({"c"})}, 4};
    Chunk empty{{}, 0};
    empty.data_page_offset = 1u << 30;  // never looked at: the chunk has no values
    Chunk b{{data_page({"d"})}, 1};
    ASSERT_TRUE(read(build_file({a, empty, b}))) << error;
    EXPECT_EQ(records, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(ParquetFileTest, FooterFailures) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"PAR1" + le32(0) + "PAR1", "failed to parse parquet metadata"},
        {"PAR1abc" + le32(0), "invalid parquet file: too small"},
        {"PAR1" + std::string(8, 'x') + le32(1) + "PAR2", "invalid parquet magic in footer"},
        {"PAR1" + std::string(8, 'x') + le32(13) + "PAR1", "invalid parquet metadata length"},
        // Metadata that ends inside a field.
        {"PAR1" + std::string("\x19\x2C", 2) + le32(2) + "PAR1", "failed to parse parquet metadata"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(read(c.bytes));
        EXPECT_EQ(error, c.message + ": " + path_);
    }
    EXPECT_FALSE(for_each_parquet_text_record(path_ + ".missing", "text", [](std::string_view) {}, error));
    EXPECT_EQ(error, "failed to open parquet file: " + path_ + ".missing");
}

TEST_F(ParquetFileTest, SchemaShapes) {
    // An empty schema list and a file without row groups both hold no records.
    EXPECT_TRUE(read(build_file({}, {}))) << error;
    EXPECT_TRUE(read(build_file({}))) << error;
    EXPECT_TRUE(records.empty());

    EXPECT_FALSE(read(build_file({}, {{"schema", -1, 0, 3}, {"text", 6, 0, 0}})));
    EXPECT_EQ(error, "failed to build parquet schema leaf columns: " + path_);

    // A root without children is a leaf with no name: nothing matches it.
    EXPECT_FALSE(read(build_file({}, {{"text", 6, 0, 0}})));
    EXPECT_EQ(error, "parquet text field not found: text in " + path_);

    // Groups nested deeper than the reader follows.
    std::vector<SchemaNode> deep = {{"schema", -1, 0, 1}};
    for (int i = 0; i < 300; ++i) deep.push_back({"g", -1, 0, 1});
    deep.push_back({"text", 6, 0, 0});
    EXPECT_FALSE(read(build_file({}, deep)));
    EXPECT_EQ(error, "failed to build parquet schema leaf columns: " + path_);
}

TEST_F(ParquetFileTest, ChunkTypeMustBeByteArray) {
    Chunk c{{data_page({"a"})}, 1};
    c.type = 1;
    EXPECT_FALSE(read(build_file({c})));
    EXPECT_EQ(error, "parquet column type mismatch for field: text in " + path_);
}

TEST_F(ParquetFileTest, ChunkStartOffsets) {
    // Dictionary offset 0 wins as the smaller one; "PAR1" there is an empty header.
    Chunk zero{{data_page({"a"})}, 1};
    zero.dictionary_page_offset = 0;
    EXPECT_FALSE(read(build_file({zero})));
    EXPECT_EQ(error, "unsupported parquet page type: -1 (row group 0, page at offset 0) in " + path_);

    // No offsets at all.
    Chunk none{{data_page({"a"})}, 1};
    none.data_page_offset = -1;
    EXPECT_FALSE(read(build_file({none})));
    EXPECT_EQ(error, "invalid parquet column start offset for field: text in " + path_ +
                         " (data=-1, dict=-1, file=-1)");

    // Only file_offset: it is the start.
    Chunk file_only{{data_page({"f"})}, 1};
    file_only.data_page_offset = -1;
    file_only.file_offset = 4;
    ASSERT_TRUE(read(build_file({file_only}))) << error;
    EXPECT_EQ(records, (std::vector<std::string>{"f"}));

    // The data page offset lies past the end of the file: file_offset is tried instead.
    Chunk past{{data_page({"p"})}, 1};
    past.data_page_offset = 1 << 20;
    past.file_offset = 4;
    ASSERT_TRUE(read(build_file({past}))) << error;
    EXPECT_EQ(records, (std::vector<std::string>{"p"}));
}

TEST_F(ParquetFileTest, UndecodableFirstHeaderFallsBackToTheOtherOffset) {
    // Byte 4 is a field of the double type, which cannot be decoded; the pages
    // start at file_offset 5.
    Chunk c{{std::string("\x17", 1), data_page({"x", "y"})}, 2};
    c.data_page_offset = 4;
    c.file_offset = 5;
    ASSERT_TRUE(read(build_file({c}))) << error;
    EXPECT_EQ(records, (std::vector<std::string>{"x", "y"}));

    // Without an alternative the same header fails the file.
    c.file_offset = -1;
    EXPECT_FALSE(read(build_file({c})));
    EXPECT_EQ(error, "failed to parse parquet page header at offset 4 (start=4, data=4, dict=-1, file=-1) in " + path_);
}

TEST_F(ParquetFileTest, HeaderCutOffByTheEndOfTheFile) {
    const std::string first = data_page({"one"});
    // Unknown field 4: a binary of 5000 bytes, more than the rest of the file.
    Chunk c{{first, std::string("\x48\x88\x27", 3)}, 2};
    EXPECT_FALSE(read(build_file({c})));
    EXPECT_EQ(records, (std::vector<std::string>{"one"}));
    EXPECT_EQ(error, "failed to parse parquet page header at offset " + std::to_string(4 + first.size()) +
                         " (start=4, data=4, dict=-1, file=-1) in " + path_);
}

TEST_F(ParquetFileTest, HeadersWithLargeStatisticsAreReadWhole) {
    // An unknown field of 3000 bytes sits between the sizes and the data page
    // header, so the header is longer than the first read of it.
    const std::string payload = plain({"after stats"});
    Compact h;
    h.i32(1, 0);
    h.i32(2, static_cast<std::int64_t>(payload.size()));
    h.i32(3, static_cast<std::int64_t>(payload.size()));
    h.field(4, 8);
    h.varint(3000);
    h.out += std::string(3000, 's');
    h.begin_struct(5);
    h.i32(1, 1);
    h.end_struct();
    h.end_struct();
    ASSERT_TRUE(read(build_file({Chunk{{h.out + payload}, 1}}))) << error;
    EXPECT_EQ(records, (std::vector<std::string>{"after stats"}));
}

TEST_F(ParquetFileTest, EachChunkUsesItsOwnDictionary) {
    const std::string ids = std::string("\x01\x04\x01", 3);  // bit width 1, two ids of 1
    Chunk first{{page(2, plain({"a0", "a1"}), 2), page(0, ids, 2, 8)}, 2, true};
    Chunk second{{page(2, plain({"b0", "b1"}), 2), page(0, ids, 2, 2)}, 2, true};
    ASSERT_TRUE(read(build_file({first, second}))) << error;
    EXPECT_EQ(records, (std::vector<std::string>{"a1", "a1", "b1", "b1"}));

    // The second chunk has no dictionary page: the first chunk's is not reused.
    Chunk orphan{{page(0, ids, 2, 8)}, 2};
    EXPECT_FALSE(read(build_file({first, orphan})));
    const std::string second_start = std::to_string(4 + first.pages[0].size() + first.pages[1].size());
    EXPECT_EQ(error, "dictionary encoded page without dictionary (row group 1, page at offset " + second_start +
                         ") in " + path_);
    EXPECT_EQ(records, (std::vector<std::string>{"a1", "a1"}));
}

TEST_F(ParquetFileTest, UnusablePagesFailTheFile) {
    auto header_only = [](auto fill) {
        Compact c;
        fill(c);
        c.end_struct();
        return c.out;
    };
    struct Case {
        std::string page;
        std::string message;
    };
    const Case cases[] = {
        {header_only([](Compact& c) { c.i32(1, 2); }), "missing parquet dictionary page header"},
        {page(2, plain({"a"}), 1, 8), "unsupported parquet dictionary encoding"},
        {header_only([](Compact& c) { c.i32(1, 0); }), "missing parquet data page header"},
        {header_only([](Compact& c) { c.i32(1, 3); }), "missing parquet data page v2 header"},
        {page(0, "", -1), "invalid parquet data page value count"},
        {header_only([](Compact& c) {
             c.i32(1, 3);
             c.begin_struct(8);
             c.i32(1, -5);
             c.end_struct();
         }),
         "invalid parquet data page v2 value count"},
        {header_only([](Compact& c) {
             c.i32(1, 0);
             c.i32(3, -1);
         }),
         "invalid parquet page size"},
        {header_only([](Compact& c) {
             c.i32(1, 0);
             c.i32(3, 1 << 30);
         }),
         "failed to read parquet page payload"},
        {header_only([](Compact& c) { c.i32(1, 1); }), "unsupported parquet page type: 1"},
        {page(0, plain({"a"}), 1, 5), "unsupported parquet value encoding: 5"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(read(build_file({Chunk{{c.page}, 1}}))) << c.message;
        EXPECT_EQ(error, c.message + " (row group 0, page at offset 4) in " + path_);
    }
}

TEST_F(ParquetFileTest, FooterCountsMustAgreeWithEachOtherAndWithThePages) {
    const std::string two = data_page({"a", "b"});
    Chunk more_rows{{two}, 2};
    more_rows.rows = 3;
    Chunk pages_overrun{{two}, 1};  // declares one value, its only page holds two
    pages_overrun.rows = 1;
    struct Case {
        std::string file;
        std::string message;
        std::size_t delivered = 0;  // footer checks come before any value; page counts after
    };
    const Case cases[] = {
        {build_file({Chunk{{two}, 2}}, kTextSchema, 5),
         "parquet row count mismatch: the file declares 5 rows, its row groups 2: " + path_},
        {build_file({Chunk{{two}, 2}, more_rows}),
         "parquet value count mismatch for field: text in " + path_ + " (row group 1): 2 values for 3 rows"},
        {build_file({pages_overrun}),
         "parquet pages hold 2 values where the column chunk declares 1 (row group 0, page at offset 4) in " + path_,
         2},
        // Two leaves in the schema, one chunk per row group.
        {build_file({Chunk{{two}, 2}}, {{"schema", -1, 0, 2}, {"text", 6, 0, 0}, {"id", 2, 0, 0}}),
         "parquet row group has 1 column chunks for 2 columns: " + path_ + " (row group 0)"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(read(c.file)) << c.message;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(records.size(), c.delivered);
    }
}

TEST_F(ParquetFileTest, DamagedMetadataStructureIsRefused) {
    // Each case changes a few bytes of a good file's metadata; each used to be
    // read as a file with fewer (or no) row groups.
    const std::string good = build_file({Chunk{{data_page({"a"})}, 1}});
    ASSERT_TRUE(read(good)) << error;
    const std::size_t length = static_cast<unsigned char>(good[good.size() - 8]);
    const std::size_t start = good.size() - 8 - length;
    const std::string metadata = good.substr(start, length);
    auto replaced = [&](const std::string& from, const std::string& to) {
        const std::size_t at = metadata.find(from);
        EXPECT_NE(at, std::string::npos) << "fixture changed";
        std::string m = metadata;
        if (at != std::string::npos) m.replace(at, from.size(), to);
        return good.substr(0, start) + m + le32(static_cast<std::uint32_t>(m.size())) + "PAR1";
    };
    // File fields: 3 (num_rows, i64 1) then 4 (row_groups, one struct).
    const std::string rows_then_groups("\x16\x02\x19\x1C", 4);
    const std::string damaged[] = {
        // The file's row count left out.
        replaced(rows_then_groups, std::string("\x29\x1C", 2)),
        // The row groups declared as a list of one i32.
        replaced(metadata.substr(metadata.find(rows_then_groups)), rows_then_groups.substr(0, 3) + "\x15\x00\x00"),
        // The column path declared as a list of one i32.
        replaced(std::string("\x29\x18\x04text", 7), std::string("\x29\x15\x02", 3)),
        // The column's value count left out: field 5 becomes field 8, then
        // field 9 follows in the long form.
        replaced(std::string("\x16\x02\x46", 3), std::string("\x06\x10\x02\x06\x12", 5)),
    };
    for (const std::string& file : damaged) {
        EXPECT_FALSE(read(file));
        EXPECT_EQ(error, "failed to parse parquet metadata: " + path_);
        EXPECT_TRUE(records.empty());
    }
}
