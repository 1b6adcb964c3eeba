// Decodes FileMetaData and PageHeader structs field by field, keeping only what
// the text-column reader needs, and derives the leaf columns from the schema.
#include "readers/parquet/metadata.hpp"

#include <algorithm>

#include "readers/parquet/thrift_compact.hpp"

namespace parquet {

namespace t = thrift;

namespace {

// Deepest schema tree walked; real schemas stay far below it.
constexpr int kMaxSchemaDepth = 128;

bool expect_i32(ByteCursor& c, std::uint8_t type, std::int32_t& out) {
    return type == t::kI32 && t::read_i32(c, out);
}

bool expect_i64(ByteCursor& c, std::uint8_t type, std::int64_t& out) {
    return type == t::kI64 && t::read_i64(c, out);
}

// Reads a list of structs with `read_one`, or skips the list element by
// element (leaving `out` empty) when its elements are not structs.
template <typename T, typename ReadOne>
bool read_struct_list(ByteCursor& c, std::uint8_t type, std::vector<T>& out, ReadOne&& read_one) {
    if (type != t::kList) return false;
    std::uint8_t element_type = 0;
    std::uint64_t count = 0;
    if (!t::read_list_header(c, element_type, count)) return false;
    out.clear();
    if (count == 0) return true;
    if (element_type != t::kStruct) return false;
    // Growth follows the elements actually decoded, not the declared count.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
    for (std::uint64_t i = 0; i < count; ++i) {
        out.emplace_back();
        if (!read_one(out.back())) return false;
    }
    return true;
}

bool read_schema_element(ByteCursor& c, SchemaElement& e) {
    return t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 1: return expect_i32(c, type, e.type);
            case 3: return expect_i32(c, type, e.repetition_type);
            case 4: {
                std::string_view name;
                if (type != t::kBinary || !t::read_binary(c, name)) return false;
                e.name.assign(name);
                return true;
            }
            case 5: return expect_i32(c, type, e.num_children);
            default: return t::skip_value(c, type, 1);
        }
    });
}

// Bit flags of the fields a struct must hold.
struct Required {
    unsigned seen = 0;
    bool note(unsigned bit, bool ok) {
        if (ok) seen |= bit;
        return ok;
    }
};

bool read_column_meta(ByteCursor& c, ColumnChunk& col) {
    Required req;
    const bool ok = t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 1: return req.note(1, expect_i32(c, type, col.type));
            case 3: {
                // The path is checked but not kept: columns are matched through the schema.
                if (type != t::kList) return false;
                std::uint8_t element_type = 0;
                std::uint64_t count = 0;
                if (!t::read_list_header(c, element_type, count)) return false;
                if (count > 0 && element_type != t::kBinary) return false;
                for (std::uint64_t i = 0; i < count; ++i) {
                    if (!t::skip_value(c, element_type, 1, true)) return false;
                }
                return true;
            }
            case 4: return req.note(2, expect_i32(c, type, col.codec));
            case 5: return req.note(4, expect_i64(c, type, col.num_values));
            case 6: return expect_i64(c, type, col.total_uncompressed_size);
            case 7: return expect_i64(c, type, col.total_compressed_size);
            case 9: return expect_i64(c, type, col.data_page_offset);
            case 11: return expect_i64(c, type, col.dictionary_page_offset);
            default: return t::skip_value(c, type, 1);
        }
    });
    col.has_meta_data = true;
    return ok && req.seen == 7;
}

bool read_column_chunk(ByteCursor& c, ColumnChunk& col) {
    return t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 2: return expect_i64(c, type, col.file_offset);
            case 3: return type == t::kStruct && read_column_meta(c, col);
            default: return t::skip_value(c, type, 1);
        }
    });
}

bool read_row_group(ByteCursor& c, RowGroup& rg) {
    Required req;
    const bool ok = t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 1: return req.note(1, read_struct_list(c, type, rg.columns, [&](ColumnChunk& col) {
                return read_column_chunk(c, col);
            }));
            case 3: return req.note(2, expect_i64(c, type, rg.num_rows));
            default: return t::skip_value(c, type, 1);
        }
    });
    return ok && req.seen == 3 && rg.num_rows >= 0;
}

bool read_data_page_header(ByteCursor& c, DataPageHeader& h) {
    return t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 1: return expect_i32(c, type, h.num_values);
            case 2: return expect_i32(c, type, h.encoding);
            case 3: return expect_i32(c, type, h.definition_level_encoding);
            case 4: return expect_i32(c, type, h.repetition_level_encoding);
            default: return t::skip_value(c, type, 1);
        }
    });
}

bool read_dictionary_page_header(ByteCursor& c, DictionaryPageHeader& h) {
    return t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 1: return expect_i32(c, type, h.num_values);
            case 2: return expect_i32(c, type, h.encoding);
            case 3: return t::read_bool_field(c, type, h.is_sorted);
            default: return t::skip_value(c, type, 1);
        }
    });
}

bool read_data_page_header_v2(ByteCursor& c, DataPageHeaderV2& h) {
    return t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 1: return expect_i32(c, type, h.num_values);
            case 2: return expect_i32(c, type, h.num_nulls);
            case 3: return expect_i32(c, type, h.num_rows);
            case 4: return expect_i32(c, type, h.encoding);
            case 5: return expect_i32(c, type, h.definition_levels_byte_length);
            case 6: return expect_i32(c, type, h.repetition_levels_byte_length);
            case 7: return t::read_bool_field(c, type, h.is_compressed);
            default: return t::skip_value(c, type, 1);
        }
    });
}

bool walk_schema(const std::vector<SchemaElement>& schema, std::size_t& next, std::vector<std::string>& path,
                 std::int16_t def, std::int16_t rep, int depth, std::vector<ParquetLeafColumn>& leaves) {
    if (depth > kMaxSchemaDepth || next >= schema.size()) return false;
    const SchemaElement& e = schema[next++];
    path.push_back(e.name);
    if (e.repetition_type == kRepetitionOptional || e.repetition_type == kRepetitionRepeated) ++def;
    if (e.repetition_type == kRepetitionRepeated) ++rep;
    if (e.num_children <= 0) {
        leaves.push_back(ParquetLeafColumn{path, e.type, def, rep});
    } else {
        for (std::int32_t i = 0; i < e.num_children; ++i) {
            if (!walk_schema(schema, next, path, def, rep, depth + 1, leaves)) return false;
        }
    }
    path.pop_back();
    return true;
}

}  // namespace

bool decode_file_metadata(std::string_view bytes, FileMetaData& out) {
    ByteCursor c(bytes);
    out = FileMetaData{};
    Required req;
    const bool ok = t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 2: return req.note(1, read_struct_list(c, type, out.schema, [&](SchemaElement& e) {
                return read_schema_element(c, e);
            }));
            case 3: return req.note(2, expect_i64(c, type, out.num_rows));
            case 4: return req.note(4, read_struct_list(c, type, out.row_groups, [&](RowGroup& rg) {
                return read_row_group(c, rg);
            }));
            default: return t::skip_value(c, type, 1);
        }
    });
    return ok && req.seen == 7 && out.num_rows >= 0;
}

bool decode_page_header(ByteCursor& c, PageHeader& h) {
    h = PageHeader{};
    return t::read_struct(c, [&](std::int64_t id, std::uint8_t type) {
        switch (id) {
            case 1: return expect_i32(c, type, h.type);
            case 2: return expect_i32(c, type, h.uncompressed_page_size);
            case 3: return expect_i32(c, type, h.compressed_page_size);
            case 5:
                h.has_data_page_header = true;
                return type == t::kStruct && read_data_page_header(c, h.data_page_header);
            case 7:
                h.has_dictionary_page_header = true;
                return type == t::kStruct && read_dictionary_page_header(c, h.dictionary_page_header);
            case 8:
                h.has_data_page_header_v2 = true;
                return type == t::kStruct && read_data_page_header_v2(c, h.data_page_header_v2);
            default: return t::skip_value(c, type, 1);
        }
    });
}

bool build_leaf_columns(const std::vector<SchemaElement>& schema, std::vector<ParquetLeafColumn>& leaves) {
    leaves.clear();
    if (schema.empty()) return true;
    const SchemaElement& root = schema[0];
    if (root.num_children <= 0) {
        // A root without children is its own leaf, with no name on its path.
        leaves.push_back(ParquetLeafColumn{{}, root.type, 0, 0});
        return true;
    }
    std::size_t next = 1;
    std::vector<std::string> path;
    for (std::int32_t i = 0; i < root.num_children; ++i) {
        if (!walk_schema(schema, next, path, 0, 0, 1, leaves)) return false;
    }
    return true;
}

long find_text_column(const std::vector<ParquetLeafColumn>& leaves, const std::string& text_field) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text_field.size()) {
        std::size_t dot = text_field.find('.', start);
        if (dot == std::string::npos) dot = text_field.size();
        if (dot > start) parts.emplace_back(text_field.data() + start, dot - start);
        start = dot + 1;
    }
    if (parts.size() >= 2) {
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            const auto& p = leaves[i].path;
            if (std::equal(p.begin(), p.end(), parts.begin(), parts.end())) return static_cast<long>(i);
        }
    }
    long first = -1;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const auto& p = leaves[i].path;
        if (p.empty() || p.back() != text_field) continue;
        if (p.size() == 1) return static_cast<long>(i);
        if (first < 0) first = static_cast<long>(i);
    }
    return first;
}

}  // namespace parquet
