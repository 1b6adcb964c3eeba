// SkeinworkTokenize: tokenizes a corpus into shards. Exit status 0 on success
// and for --help, 2 for an argument error, 1 for a failed run.
#include <csignal>

#include "config/tokenize_args.hpp"
#include "shards/run_tokenize.hpp"

int main(int argc, char** argv) {
    // Past a file-size limit a write should fail and be reported with the
    // file it was for, not end the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    using skeinwork::tokenize::ParseOutcome;
    skeinwork::tokenize::Args args;
    switch (skeinwork::tokenize::parse_command_line(argc, argv, args)) {
        case ParseOutcome::help: return 0;
        case ParseOutcome::error: return 2;
        case ParseOutcome::run: break;
    }
    return skeinwork::tokenize::run_tokenize(args);
}
