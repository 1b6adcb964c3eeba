// The out-of-memory line names the innermost activity, also after an
// exception has unwound the notes on its way to a handler.
#include "text/activity_note.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

TEST(ActivityNote, NamesTheInnermostActivityEvenAfterUnwinding) {
    EXPECT_STREQ(out_of_memory_message(), "out of memory");
    const std::string list = "inputs.txt";
    const std::string file = "corpus/a.json";
    {
        const ActivityNote outer("resolving inputs", list);
        EXPECT_STREQ(out_of_memory_message(), "out of memory while resolving inputs: inputs.txt");
        {
            const ActivityNote inner("reading", file);
            EXPECT_STREQ(out_of_memory_message(), "out of memory while reading: corpus/a.json");
            // Other threads keep their own notes.
            std::thread([] { EXPECT_STREQ(out_of_memory_message(), "out of memory"); }).join();
        }
        EXPECT_STREQ(out_of_memory_message(), "out of memory while resolving inputs: inputs.txt");
    }
    try {
        const ActivityNote outer("tokenizing", list);
        const ActivityNote inner("reading", file);
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
        EXPECT_STREQ(out_of_memory_message(), "out of memory while reading: corpus/a.json");
    }
    // A new activity forgets what the last exception left.
    const ActivityNote next("training", list);
    EXPECT_STREQ(out_of_memory_message(), "out of memory while training: inputs.txt");
}
