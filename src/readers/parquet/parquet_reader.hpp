// Streams the text column of a Parquet file to a record callback.
#pragma once

#include <string>

#include "readers/record_callback.hpp"

// Same contract as for_each_text_record: non-empty, non-null values of the
// text column in row-group and page order; false and error set on failure.
[[nodiscard]] bool for_each_parquet_text_record(const std::string& path, const std::string& text_field,
                                                const RecordCallback& callback, std::string& error);
