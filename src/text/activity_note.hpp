// What a thread is working on (a stage and a file), kept so that a run which
// runs out of memory can end with one line saying where.
#pragma once

#include <string>

const char* out_of_memory_message() noexcept;

// Marks the calling thread as busy with stage on file for the object's life;
// notes nest and the innermost one speaks. Both strings must outlive the note.
// A note left by an exception is remembered until the thread starts a new one.
class ActivityNote {
public:
    ActivityNote(const char* stage, const std::string& file) noexcept;
    ~ActivityNote();
    ActivityNote(const ActivityNote&) = delete;
    ActivityNote& operator=(const ActivityNote&) = delete;

private:
    friend const char* out_of_memory_message() noexcept;
    const char* stage_;
    const std::string* file_;
    const ActivityNote* outer_;
    int exceptions_at_start_;
};

// From here on, a std::bad_alloc that leaves a thread ends the process with
// status 1 and out_of_memory_message() for that thread on stderr, in place of
// an abort. Any other uncaught exception still aborts.
void exit_on_uncaught_out_of_memory();

// "out of memory while <stage>: <file>" for the calling thread's innermost
// note, or for the one an exception in flight last left; "out of memory"
// when there is none. Allocates nothing.
const char* out_of_memory_message() noexcept;
