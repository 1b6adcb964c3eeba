// Parquet input: not available in this build yet.
#include "readers/parquet/parquet_reader.hpp"

bool for_each_parquet_text_record(const std::string& path, const std::string& /*text_field*/,
                                  const RecordCallback& /*callback*/, std::string& error) {
    error = "parquet input is not supported yet: " + path;
    return false;
}
