// The corpus reader the counting stage uses unless a caller supplies its own.
#include "readers/text_records.hpp"
#include "train/word_counting.hpp"

RecordReader default_record_reader() { return for_each_text_record; }
