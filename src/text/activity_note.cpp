// Per-thread activity notes. Everything here works without allocating, as it
// is read when memory has already run out.
#include "text/activity_note.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace {

thread_local const ActivityNote* t_innermost = nullptr;
// The message for the innermost note an exception unwound, or empty.
thread_local char t_left_behind[1024] = {};
thread_local char t_message[1024] = {};

void format_message(char* out, std::size_t size, const char* stage, const std::string& file) {
    std::snprintf(out, size, "out of memory while %s: %s", stage, file.c_str());
}

}  // namespace

ActivityNote::ActivityNote(const char* stage, const std::string& file) noexcept
    : stage_(stage), file_(&file), outer_(t_innermost), exceptions_at_start_(std::uncaught_exceptions()) {
    t_left_behind[0] = '\0';
    t_innermost = this;
}

ActivityNote::~ActivityNote() {
    // The first note an exception unwinds is the innermost one it left.
    if (std::uncaught_exceptions() > exceptions_at_start_ && t_left_behind[0] == '\0') {
        format_message(t_left_behind, sizeof t_left_behind, stage_, *file_);
    }
    t_innermost = outer_;
}

void exit_on_uncaught_out_of_memory() {
    std::set_terminate([] {
        if (const std::exception_ptr e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::bad_alloc&) {
                std::fputs(out_of_memory_message(), stderr);
                std::fputc('\n', stderr);
                std::_Exit(1);
            } catch (...) {
            }
        }
        std::abort();
    });
}

const char* out_of_memory_message() noexcept {
    if (t_left_behind[0] != '\0') return t_left_behind;
    if (t_innermost == nullptr) return "out of memory";
    format_message(t_message, sizeof t_message, t_innermost->stage_, *t_innermost->file_);
    return t_message;
}
