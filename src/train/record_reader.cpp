// The corpus reader the counting stage uses unless a caller supplies its own.
#include "train/word_counting.hpp"

RecordReader default_record_reader() {
    return [](const std::string& path, const std::string&, const RecordCallback&, std::string& error) {
        error = "no corpus reader available for: " + path;
        return false;
    };
}
