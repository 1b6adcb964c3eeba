// Training from documents handed over in batches by the caller (a Python
// iterator, say) instead of read from files: the same counting, caps, chunks,
// merging and writers as a training over files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"

// Fills batch (given empty) with the next documents; a call that leaves it
// empty ends the stream. Returns false with error set on failure.
using RecordPull = std::function<bool(std::vector<std::string>& batch, std::string& error)>;

// The name the stream goes by in messages and the summary.
inline constexpr const char* kRecordStreamName = "<python iterator>";

// 0 on success, 1 on failure (the message is printed on standard error).
// The stream is read once, so the settings that would read it twice or
// resume from an earlier run (prescan_records, resume) are turned off. Empty
// documents are skipped, as the file readers skip empty text fields, so the
// artefacts equal those of a training on a JSON Lines file of the same
// documents while the file is small enough that its size does not change
// how texts are grouped into count tasks (8 MiB per task, up to
// 8 MiB * min(64, 2 * threads) of file).
int run_train_from_records(Config config, const RecordPull& pull);
