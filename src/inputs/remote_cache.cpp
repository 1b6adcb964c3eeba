// Remote inputs: the HTTP(S) client settings, the cache naming, and downloads
// that only ever publish complete files under a cache name.
#include "inputs/remote_cache.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "inputs/city_hash.hpp"
#include "inputs/input_paths.hpp"
#include "inputs/url.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent = "Skeinwork/0.3.2";

bool is_success(int status) { return status >= 200 && status <= 299; }

// A peer that resets the connection while we write would otherwise raise
// SIGPIPE (the TLS layer writes to the socket with plain write()) and kill the
// whole process without a word. Block it on this thread for the request and
// swallow any instance raised meanwhile, leaving the process-wide handler alone.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_) return;
        if (!was_pending_) {
            const timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_set_, nullptr, &no_wait) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_set_{};
    sigset_t previous_{};
    bool was_pending_ = false;
    bool blocked_ = false;
};

// One GET whose body is streamed to the caller. on_start runs once the final
// response is known to be a success and before any body byte; on_start and
// on_data return false to abort, after putting their own message in sink_error.
bool http_get_streamed(const std::string& url, const std::function<bool()>& on_start,
                       const std::function<bool(const char*, std::size_t)>& on_data, std::string& sink_error,
                       std::string& error) {
    ParsedUrl parts;
    if (!split_http_url(url, parts)) {
        error = "failed to parse URL: " + url;
        return false;
    }

    std::unique_ptr<httplib::ClientImpl> client;
    if (parts.use_tls) {
        client = std::make_unique<httplib::SSLClient>(parts.host, parts.port);
    } else {
        client = std::make_unique<httplib::ClientImpl>(parts.host, parts.port);
    }
    client->set_connection_timeout(30, 0);
    client->set_read_timeout(300, 0);
    client->set_write_timeout(30, 0);
    client->set_follow_location(true);
    client->set_keep_alive(false);
    client->enable_server_certificate_verification(true);

    const httplib::Headers headers{{"User-Agent", kUserAgent}};
    int final_status = 0;
    bool started = false;
    bool sink_failed = false;
    auto on_response = [&](const httplib::Response& response) {
        final_status = response.status;
        if (!is_success(response.status)) return false;
        started = true;
        if (!on_start()) {
            sink_failed = true;
            return false;
        }
        return true;
    };
    auto on_body = [&](const char* data, std::size_t size) {
        if (!on_data(data, size)) {
            sink_failed = true;
            return false;
        }
        return true;
    };

    httplib::Result result(nullptr, httplib::Error::Unknown);
    {
        SigpipeGuard guard;
        result = client->Get(request_target(parts.path), headers, on_response, on_body);
    }

    if (sink_failed) {
        error = sink_error;
        return false;
    }
    if (result) final_status = result->status;
    if (final_status != 0 && !is_success(final_status)) {
        error = "HTTP GET failed with status " + std::to_string(final_status) + ": " + url;
        return false;
    }
    if (!result) {
        error = "HTTP request failed: " + url + " (error=" + std::to_string(static_cast<int>(result.error())) + ")";
        return false;
    }
    // Responses without a body (204, or a client path that skips the handler)
    // still get their start call, so the caller sees one uniform sequence.
    if (!started && !on_start()) {
        error = sink_error;
        return false;
    }
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string cache_suffix(const std::string& url) {
    static constexpr std::array<std::string_view, 10> kKnown = {
        ".jsonl.gz", ".json.gz", ".jsonl.xz", ".json.xz", ".jsonl", ".json", ".ndjson", ".parquet", ".gz", ".xz"};
    const std::string_view cut = std::string_view(url).substr(0, url.find_first_of("?#"));
    const std::size_t slash = cut.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? cut : cut.substr(slash + 1);
    if (name.empty()) return ".bin";
    const std::string lowered = lower_ascii(name);
    for (std::string_view suffix : kKnown) {
        if (lowered.size() >= suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return std::string(suffix);
        }
    }
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? ".bin" : std::string(name.substr(dot));
}

// ---- private cache directories -------------------------------------------------

std::mutex g_private_dirs_mutex;
std::vector<std::string> g_private_dirs;  // exactly as passed to prepare_private_cache_dir

bool is_private_dir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_private_dirs_mutex);
    return std::find(g_private_dirs.begin(), g_private_dirs.end(), dir) != g_private_dirs.end();
}

void remember_private_dir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_private_dirs_mutex);
    if (std::find(g_private_dirs.begin(), g_private_dirs.end(), dir) == g_private_dirs.end()) {
        g_private_dirs.push_back(dir);
    }
}

bool owned_by_root_or_me(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// A directory above a private one is safe when no other user can rename or
// replace what is inside it: owned by root or us, and not writable by group or
// others unless the sticky bit keeps them away from our entries (as in /tmp).
bool is_trusted_ancestor(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || !owned_by_root_or_me(st)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

std::string unsafe_parent_message(const std::string& path) {
    return "unsafe remote cache dir parent (another user can change it): " + path;
}

// Every prefix of a canonical (link-free) directory path must be trusted.
bool check_canonical_chain(const fs::path& canonical, std::string& error) {
    fs::path prefix;
    for (const fs::path& part : canonical) {
        prefix /= part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0 || !is_trusted_ancestor(st)) {
            error = unsafe_parent_message(prefix.string());
            return false;
        }
    }
    return true;
}

// ---- download target --------------------------------------------------------------

// The temporary file a download is written to. Created exclusively (never
// through an existing name or link), removed unless published.
class PartialDownload {
public:
    PartialDownload() = default;
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;
    ~PartialDownload() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool create(const std::string& cache_dir, const std::string& file_name, mode_t mode) {
        std::random_device entropy;
        std::mt19937_64 rng((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^
                            static_cast<std::uint64_t>(::getpid()));
        for (int attempt = 0; attempt < 32; ++attempt) {
            char tag[17];
            std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
            const std::string candidate = (fs::path(cache_dir) / ("." + file_name + ".part-" + tag)).string();
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }

    bool write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Durable on disk before it gets its final name, so even a crash right
    // after the rename cannot expose a short file.
    bool finish() {
        const bool synced = ::fsync(fd_) == 0;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return synced && closed;
    }

    // rename() replaces whatever is at target without following a link there.
    bool publish(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    int fd_ = -1;
    std::string path_;
};

void fill_stat(const struct stat& st, std::uint64_t& size_bytes, std::int64_t& mtime_ns) {
    size_bytes = static_cast<std::uint64_t>(st.st_size);
    mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

bool http_get_bytes(const std::string& url, std::string& body, std::string& error) {
    body.clear();
    std::string sink_error;
    auto start = [] { return true; };
    auto append = [&body](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    };
    return http_get_streamed(url, start, append, sink_error, error);
}

std::string remote_cache_file_name(const std::string& url) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(city_hash64(normalize_input_id(url))));
    return "remote_" + std::string(hex) + cache_suffix(url);
}

std::string shared_temp_remote_cache_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec || base.empty()) base = "/tmp";
    return (base / "skeinwork_cpp" / "remote_inputs").string();
}

bool prepare_private_cache_dir(const std::string& dir, std::string& error) {
    const std::string create_failed = "failed to create remote cache dir: " + dir;
    std::error_code ec;
    fs::path target = dir.empty() ? fs::path() : fs::absolute(dir, ec).lexically_normal();
    if (ec || target.empty()) {
        error = create_failed;
        return false;
    }
    if (!target.has_filename()) target = target.parent_path();  // trailing '/'

    fs::path current = target.root_path();
    const fs::path relative = target.relative_path();
    std::size_t remaining = static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
    if (remaining == 0) {  // a file system root is never private
        error = "unsafe remote cache dir (must be a directory owned by the current user with no access "
                "for group or others): " +
                dir;
        return false;
    }
    for (const fs::path& part : relative) {
        current /= part;
        const bool leaf = --remaining == 0;
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT || (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) ||
                ::lstat(current.c_str(), &st) != 0) {
                error = create_failed;
                return false;
            }
        }
        if (leaf) {
            if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
                error = "unsafe remote cache dir (must be a directory owned by the current user with no access "
                        "for group or others): " +
                        dir;
                return false;
            }
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link above the cache (for example a system /tmp link) is fine when
            // neither it nor anything on the way to its target belongs to another user.
            const fs::path resolved = fs::canonical(current, ec);
            if (!owned_by_root_or_me(st) || ec) {
                error = unsafe_parent_message(current.string());
                return false;
            }
            if (!check_canonical_chain(resolved, error)) return false;
            current = resolved;
            continue;
        }
        if (!is_trusted_ancestor(st)) {
            error = unsafe_parent_message(current.string());
            return false;
        }
    }
    remember_private_dir(dir);
    return true;
}

bool materialize_remote_input(const std::string& url, const std::string& cache_dir, InputSource& source,
                              std::string& error) {
    const bool private_dir = is_private_dir(cache_dir);
    if (private_dir) {
        // Checked again at every use: the check before resolution is only as good
        // as the directory's state at that moment.
        if (!prepare_private_cache_dir(cache_dir, error)) return false;
    } else {
        std::error_code ec;
        fs::create_directories(cache_dir, ec);
        if (ec || cache_dir.empty()) {
            error = "failed to create remote cache dir: " + cache_dir;
            return false;
        }
    }

    const std::string file_name = remote_cache_file_name(url);
    const std::string cache_path = (fs::path(cache_dir) / file_name).string();

    source = InputSource{};
    source.source = url;
    source.local_path = cache_path;
    source.id = normalize_input_id(url);
    source.remote = true;

    const std::string stat_failed = "failed to stat remote cache file: " + cache_path;
    if (private_dir) {
        struct stat st {};
        if (::lstat(cache_path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                error = "remote cache entry is not a regular file: " + cache_path;
                return false;
            }
            fill_stat(st, source.size_bytes, source.mtime_ns);
            return true;
        }
    } else {
        std::error_code ec;
        if (fs::exists(cache_path, ec)) {
            if (!read_file_stat(cache_path, source.size_bytes, source.mtime_ns)) {
                error = stat_failed;
                return false;
            }
            return true;
        }
    }

    const std::string create_failed = "failed to create remote cache file: " + cache_path;
    const std::string write_failed = "failed to write remote cache file: " + cache_path;
    PartialDownload partial;
    std::string sink_error;
    auto start = [&] {
        if (partial.create(cache_dir, file_name, private_dir ? 0600 : 0666)) return true;
        sink_error = create_failed;
        return false;
    };
    auto write = [&](const char* data, std::size_t size) {
        if (partial.write(data, size)) return true;
        sink_error = write_failed;
        return false;
    };
    if (!http_get_streamed(url, start, write, sink_error, error)) return false;
    if (!partial.finish()) {
        error = write_failed;
        return false;
    }
    if (!partial.publish(cache_path)) {
        error = create_failed;
        return false;
    }

    struct stat st {};
    const int rc = private_dir ? ::lstat(cache_path.c_str(), &st) : ::stat(cache_path.c_str(), &st);
    if (rc != 0) {
        error = stat_failed;
        return false;
    }
    fill_stat(st, source.size_bytes, source.mtime_ns);
    return true;
}
