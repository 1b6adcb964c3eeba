// The part of Parquet's file metadata and page headers this reader keeps, their
// decoding from Thrift compact bytes, and the leaf columns of the schema.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readers/parquet/byte_cursor.hpp"

struct ParquetLeafColumn {
    std::vector<std::string> path;  // names below the root down to the leaf
    std::int32_t physical_type = -1;
    std::int16_t max_definition_level = 0;
    std::int16_t max_repetition_level = 0;
};

namespace parquet {

inline constexpr std::int32_t kByteArray = 6;
inline constexpr std::int32_t kRepetitionOptional = 1;
inline constexpr std::int32_t kRepetitionRepeated = 2;
inline constexpr std::int32_t kDataPage = 0;
inline constexpr std::int32_t kDictionaryPage = 2;
inline constexpr std::int32_t kDataPageV2 = 3;

struct SchemaElement {
    std::int32_t type = -1;
    std::int32_t repetition_type = 0;
    std::string name;
    std::int32_t num_children = 0;
};

// A column chunk with the fields of its ColumnMetaData flattened in.
struct ColumnChunk {
    bool has_meta_data = false;
    std::int64_t file_offset = -1;
    std::int32_t type = -1;
    std::int32_t codec = 0;
    std::int64_t num_values = 0;
    std::int64_t total_uncompressed_size = 0;
    std::int64_t total_compressed_size = 0;
    std::int64_t data_page_offset = -1;
    std::int64_t dictionary_page_offset = -1;
};

struct RowGroup {
    std::int64_t num_rows = 0;
    std::vector<ColumnChunk> columns;
};

struct FileMetaData {
    std::int64_t num_rows = 0;
    std::vector<SchemaElement> schema;
    std::vector<RowGroup> row_groups;
};

struct DataPageHeader {
    std::int32_t num_values = 0;
    std::int32_t encoding = 0;
    std::int32_t definition_level_encoding = 3;
    std::int32_t repetition_level_encoding = 3;
};

struct DictionaryPageHeader {
    std::int32_t num_values = 0;
    std::int32_t encoding = 0;
    bool is_sorted = false;
};

struct DataPageHeaderV2 {
    std::int32_t num_values = 0;
    std::int32_t num_nulls = 0;
    std::int32_t num_rows = 0;
    std::int32_t encoding = 0;
    std::int32_t definition_levels_byte_length = 0;
    std::int32_t repetition_levels_byte_length = 0;
    bool is_compressed = true;
};

struct PageHeader {
    std::int32_t type = -1;
    std::int32_t uncompressed_page_size = 0;
    std::int32_t compressed_page_size = 0;
    bool has_data_page_header = false;
    bool has_dictionary_page_header = false;
    bool has_data_page_header_v2 = false;
    DataPageHeader data_page_header;
    DictionaryPageHeader dictionary_page_header;
    DataPageHeaderV2 data_page_header_v2;
};

// Both return false on any malformed or truncated input. The metadata must
// also hold every field the reader depends on (the file's schema, row count
// and row groups; each row group's columns and row count; each column's type,
// codec and value count), with counts that are not negative, and its lists
// must hold the kind of element they are declared with: a damaged footer is
// refused rather than read as a smaller file.
[[nodiscard]] bool decode_file_metadata(std::string_view bytes, FileMetaData& out);
[[nodiscard]] bool decode_page_header(ByteCursor& cursor, PageHeader& out);

// Depth-first walk of the schema; false when a group claims more children than
// the list holds or the tree is nested deeper than the reader follows.
[[nodiscard]] bool build_leaf_columns(const std::vector<SchemaElement>& schema,
                                      std::vector<ParquetLeafColumn>& leaves);

// Index of the leaf that text_field names, or -1. A dotted name is first
// matched as a path; otherwise leaves whose own name equals the whole field are
// candidates, a top-level one preferred.
long find_text_column(const std::vector<ParquetLeafColumn>& leaves, const std::string& text_field);

}  // namespace parquet
