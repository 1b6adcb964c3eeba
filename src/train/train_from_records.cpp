// A record stream behind the counting stage's reader seam.
#include "train/train_from_records.hpp"

#include <utility>

#include "inputs/input_source.hpp"
#include "train/train_driver.hpp"
#include "train/word_counting.hpp"

int run_train_from_records(Config config, const RecordPull& pull) {
    config.prescan_records = false;
    config.resume = false;
    InputSource stream;
    stream.source = kRecordStreamName;
    stream.local_path = kRecordStreamName;
    stream.id = kRecordStreamName;
    // Size 0 gives the task byte target of a file whose size is unknown.
    const RecordReader reader = [&pull](const std::string&, const std::string&, const RecordCallback& callback,
                                        std::string& error) {
        std::vector<std::string> batch;
        for (;;) {
            batch.clear();
            if (!pull(batch, error)) return false;
            if (batch.empty()) return true;
            for (const std::string& text : batch) {
                if (!text.empty()) callback(text);
            }
        }
    };
    return run_train_on_sources(std::move(config), {stream}, reader, "python-iterator");
}
