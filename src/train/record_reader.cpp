// The corpus reader the counting stage uses unless a caller supplies its own.
#include "readers/text_records.hpp"
#include "train/word_counting.hpp"

RecordReader default_record_reader() {
    return static_cast<bool (*)(const std::string&, const std::string&, const RecordCallback&, std::string&)>(
        for_each_text_record);
}
