// Downloads and the remote cache against real HTTP and HTTPS servers on loopback.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include "inputs/remote_cache.hpp"
#include "inputs/resolve_inputs.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kBody = "{\"text\": \"first document\"}\n{\"text\": \"second document\"}\n";

// A fresh directory removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (fs::temp_directory_path() / "skeinwork_remote_test_XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    return names;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The routes every test server offers; hits counts the requests that reached a handler.
void add_routes(httplib::Server& server, std::atomic<int>& hits, std::string& last_user_agent) {
    server.Get("/data/a.jsonl", [&](const httplib::Request& req, httplib::Response& res) {
        ++hits;
        last_user_agent = req.get_header_value("User-Agent");
        res.set_content(kBody, "application/octet-stream");
    });
    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        ++hits;
        res.set_content("root:" + req.get_param_value("x"), "text/plain");
    });
    server.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.Get("/broken", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.status = 500;
        res.set_content("server error", "text/plain");
    });
    server.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_redirect("/data/a.jsonl", 301);
    });
    server.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_redirect("/loop", 302);
    });
    // A chain of redirects: /hop/N moves to /hop/N-1 with each redirect status
    // in turn, as a path or as a full URL; /hop/0 has the body.
    server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        ++hits;
        const int n = std::stoi(req.matches[1].str());
        if (n == 0) {
            res.set_content(kBody, "application/octet-stream");
            return;
        }
        static const int kStatuses[] = {301, 302, 303, 307, 308};
        const std::string next = "/hop/" + std::to_string(n - 1);
        res.set_redirect(n % 2 ? next : "http://" + req.get_header_value("Host") + next, kStatuses[n % 5]);
    });
    server.Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_redirect("ftp://127.0.0.1/a.jsonl", 302);
    });
    // 10 bytes promised, one every 150 ms.
    server.Get("/slow.jsonl", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content_provider(10, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            sink.write("x", 1);
            return true;
        });
    });
    // Answers nothing for 2.5 s.
    server.Get("/stall.jsonl", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content(kBody, "application/octet-stream");
    });
    // A chunked body whose connection drops before the last chunk.
    server.Get("/chunked_cut.jsonl", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset > 0) return false;
            const std::string chunk(1000, 'x');
            sink.write(chunk.data(), chunk.size());
            return true;
        });
    });
    // Promises 100000 bytes, sends 1000 and drops the connection.
    server.Get("/truncated.jsonl", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content_provider(100000, "application/octet-stream",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;
                                     const std::string chunk(1000, 'x');
                                     sink.write(chunk.data(), chunk.size());
                                     return true;
                                 });
    });
}

// An HTTP or HTTPS server on a loopback address, serving on its own thread
// until stop() or destruction.
class LoopbackServer {
public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server, const std::string& host = "127.0.0.1")
        : server_(std::move(server)) {
        server_->set_keep_alive_max_count(1);
        server_->set_read_timeout(5, 0);
        server_->set_write_timeout(5, 0);
        add_routes(*server_, hits, last_user_agent);
        port_ = server_->bind_to_any_port(host);
        if (port_ <= 0) return;
        // A list file naming two entries relative to its own directory, one of
        // them a second time by its full URL.
        server_->Get("/lists/list.txt", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content("# corpus parts\r\n\r\n  part-1.jsonl  \r\nsub/part-2.jsonl\n" +
                                url("http", "/lists/part-1.jsonl") + "\n",
                            "text/plain");
        });
        server_->Get(R"(/lists/(part-1|sub/part-2)\.jsonl)", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            res.set_content("{\"text\": \"" + req.matches[1].str() + "\"}\n", "application/octet-stream");
        });
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() is a no-op until the accept loop runs, so wait for it (bounded).
        for (int i = 0; i < 500 && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~LoopbackServer() { stop(); }
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path, const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }

    std::atomic<int> hits{0};
    std::string last_user_agent;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
};

// A self-signed certificate for 127.0.0.1 (as an IP subject alternative name),
// written as PEM files; made with the OpenSSL API so the tests need no tool.
struct TestCertificate {
    std::string cert_path;
    std::string key_path;
};

bool make_certificate(const std::string& dir, TestCertificate& out) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    if (san == nullptr) return false;
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;

    out.cert_path = (fs::path(dir) / "cert.pem").string();
    out.key_path = (fs::path(dir) / "key.pem").string();
    FILE* cf = std::fopen(out.cert_path.c_str(), "wb");
    FILE* kf = std::fopen(out.key_path.c_str(), "wb");
    bool written = cf != nullptr && kf != nullptr && PEM_write_X509(cf, cert.get()) == 1 &&
                   PEM_write_PrivateKey(kf, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (cf != nullptr) written = std::fclose(cf) == 0 && written;
    if (kf != nullptr) written = std::fclose(kf) == 0 && written;
    return written;
}

// Points OpenSSL's default trust store at one file for the lifetime of the guard.
class TrustOnly {
public:
    explicit TrustOnly(const std::string& cert_file) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old, had_previous_ = true;
        ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
    }
    ~TrustOnly() {
        if (had_previous_) {
            ::setenv("SSL_CERT_FILE", previous_.c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

private:
    std::string previous_;
    bool had_previous_ = false;
};

TEST(RemoteCacheFileName, HashOfIdentityAndSuffixFromTheLastPathSegment) {
    EXPECT_EQ(remote_cache_file_name("https://host/data?part=1"), "remote_715ccac924be5271.bin");
    struct Case {
        const char* url;
        const char* suffix;
    };
    const Case cases[] = {
        {"https://host/data/Train.JSONL.GZ?sig=1", ".jsonl.gz"},
        {"https://host/x.json.gz", ".json.gz"},
        {"https://host/x.jsonl.xz", ".jsonl.xz"},
        {"https://host/x.ndjson.gz", ".gz"},
        {"https://host/x.NDJSON", ".ndjson"},
        {"https://host/x.parquet#part", ".parquet"},
        {"https://host/dump.txt", ".txt"},
        {"https://host/Dump.TXT", ".TXT"},
        {"https://host/api/download", ".bin"},
        {"https://host/dir/", ".bin"},
        {"https://host", ".bin"},
        {"https://host/a.b/c?x=y.json", ".bin"},
        {"https://host/archive.tar.xz", ".xz"},
    };
    for (const Case& c : cases) {
        const std::string name = remote_cache_file_name(c.url);
        ASSERT_EQ(name.rfind("remote_", 0), 0U) << c.url;
        EXPECT_TRUE(name.size() >= std::string(c.suffix).size() &&
                    name.compare(name.size() - std::string(c.suffix).size(), std::string::npos, c.suffix) == 0)
            << c.url << " -> " << name;
        // the hex part has no leading zeros and only lowercase digits
        const std::string hex = name.substr(7, name.size() - 7 - std::string(c.suffix).size());
        EXPECT_FALSE(hex.empty());
        EXPECT_NE(hex.front(), '0');
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    // The identity turns backslashes into '/', so both spellings share one cache file.
    EXPECT_EQ(remote_cache_file_name("https://host\\a.jsonl"), remote_cache_file_name("https://host/a.jsonl"));
    EXPECT_NE(remote_cache_file_name("https://host/A.jsonl"), remote_cache_file_name("https://host/a.jsonl"));
}

TEST(HttpGetBytes, FetchesBodiesFollowsRedirectsAndReportsStatuses) {
    LoopbackServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.ok());
    std::string body;
    std::string error;

    ASSERT_TRUE(http_get_bytes(server.url("http", "/data/a.jsonl"), body, error)) << error;
    EXPECT_EQ(body, kBody);
    EXPECT_EQ(server.last_user_agent, "Skeinwork/0.3.2");

    ASSERT_TRUE(http_get_bytes(server.url("HTTP", "/moved"), body, error)) << error;
    EXPECT_EQ(body, kBody);

    // A bare query after the authority is sent as "/?x=1".
    ASSERT_TRUE(http_get_bytes(server.url("http", "?x=1"), body, error)) << error;
    EXPECT_EQ(body, "root:1");

    const std::string missing = server.url("http", "/missing");
    EXPECT_FALSE(http_get_bytes(missing, body, error));
    EXPECT_EQ(error, "HTTP GET failed with status 404: " + missing);
    const std::string broken = server.url("http", "/broken");
    EXPECT_FALSE(http_get_bytes(broken, body, error));
    EXPECT_EQ(error, "HTTP GET failed with status 500: " + broken);


    const std::string bad = "http://127.0.0.1:abc/x";
    EXPECT_FALSE(http_get_bytes(bad, body, error));
    EXPECT_EQ(error, "failed to parse URL: " + bad);
}

TEST(HttpGetBytes, ConnectionRefusedAndTruncatedBodyFail) {
    std::string refused_url;
    {
        LoopbackServer server(std::make_unique<httplib::Server>());
        ASSERT_TRUE(server.ok());
        refused_url = server.url("http", "/data/a.jsonl");
    }
    std::string body;
    std::string error;
    EXPECT_FALSE(http_get_bytes(refused_url, body, error));
    EXPECT_EQ(error, "HTTP request failed: " + refused_url + " (connection failed)");

    LoopbackServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.ok());
    for (const char* path : {"/truncated.jsonl", "/chunked_cut.jsonl"}) {
        const std::string truncated = server.url("http", path);
        EXPECT_FALSE(http_get_bytes(truncated, body, error));
        EXPECT_EQ(error, "HTTP request failed: " + truncated + " (connection closed)");
    }
}

TEST(HttpGetBytes, RedirectChainsAreFollowedEveryTime) {
    LoopbackServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.ok());
    std::string body;
    std::string error;
    // The client once reused a connection it had asked to close, so chains
    // failed now and then: repeat each length.
    for (int hops = 1; hops <= 5; ++hops) {
        for (int round = 0; round < 8; ++round) {
            const std::string url = server.url("http", "/hop/" + std::to_string(hops));
            ASSERT_TRUE(http_get_bytes(url, body, error)) << hops << " hops, round " << round << ": " << error;
            EXPECT_EQ(body, kBody);
        }
    }

    struct Case {
        std::string path;
        std::string what;
    };
    const Case cases[] = {
        {"/loop", "(redirect loop)"},
        {"/hop/11", "(too many redirects (more than 10) at " + server.url("http", "/hop/1") + ")"},
        {"/elsewhere", "(unsupported redirect location: ftp://127.0.0.1/a.jsonl)"},
    };
    for (const Case& c : cases) {
        const std::string url = server.url("http", c.path);
        EXPECT_FALSE(http_get_bytes(url, body, error));
        EXPECT_EQ(error, "HTTP request failed: " + url + " " + c.what);
    }
}

TEST(HttpGetBytes, OverallDeadline) {
    LoopbackServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.ok());
    std::string body;
    std::string error;
    // A prompt answer is well within even a short deadline.
    ASSERT_TRUE(http_get_bytes(server.url("http", "/hop/2"), body, error, DownloadLimits{1})) << error;
    EXPECT_EQ(body, kBody);
    // A trickled body and a server that does not answer both end at the deadline.
    for (const char* path : {"/slow.jsonl", "/stall.jsonl"}) {
        const std::string url = server.url("http", path);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(http_get_bytes(url, body, error, DownloadLimits{1}));
        EXPECT_EQ(error, "HTTP request failed: " + url + " (download deadline of 1 s exceeded)");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
    }
    // Given the time, the trickled body arrives whole; 0 means no deadline.
    for (const std::uint64_t seconds : {30ULL, 0ULL}) {
        ASSERT_TRUE(http_get_bytes(server.url("http", "/slow.jsonl"), body, error, DownloadLimits{seconds})) << error;
        EXPECT_EQ(body, std::string(10, 'x'));
    }
}

TEST(HttpGetBytes, Ipv6LoopbackInBrackets) {
    LoopbackServer server(std::make_unique<httplib::Server>(), "::1");
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    std::string body;
    std::string error;
    ASSERT_TRUE(http_get_bytes(server.url("http", "/data/a.jsonl", "[::1]"), body, error)) << error;
    EXPECT_EQ(body, kBody);
}

TEST(HttpGetBytes, HttpsVerifiesTheServerCertificate) {
    ScratchDir dir;
    TestCertificate cert;
    ASSERT_TRUE(make_certificate(dir.path(), cert));
    LoopbackServer server(std::make_unique<httplib::SSLServer>(cert.cert_path.c_str(), cert.key_path.c_str()));
    ASSERT_TRUE(server.ok());
    const std::string url = server.url("https", "/data/a.jsonl");
    std::string body;
    std::string error;
    {
        TrustOnly trust(cert.cert_path);
        ASSERT_TRUE(http_get_bytes(url, body, error)) << error;
        EXPECT_EQ(body, kBody);
    }
    {
        // Trusting some other certificate: the server's must not be accepted.
        ScratchDir other_dir;
        TestCertificate other;
        ASSERT_TRUE(make_certificate(other_dir.path(), other));
        TrustOnly trust(other.cert_path);
        EXPECT_FALSE(http_get_bytes(url, body, error));
        EXPECT_EQ(error, "HTTP request failed: " + url + " (server certificate verification failed)");
    }
}

TEST(MaterializeRemoteInput, DownloadsOnceThenServesFromTheCache) {
    ScratchDir dir;
    const std::string cache_dir = dir.sub("chunks/remote_inputs");
    auto server = std::make_unique<LoopbackServer>(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server->ok());
    const std::string url = server->url("http", "/data/a.jsonl");

    InputSource first;
    std::string error;
    ASSERT_TRUE(materialize_remote_input(url, cache_dir, first, error)) << error;
    EXPECT_EQ(first.source, url);
    EXPECT_EQ(first.id, url);
    EXPECT_TRUE(first.remote);
    EXPECT_EQ(first.local_path, (fs::path(cache_dir) / remote_cache_file_name(url)).string());
    EXPECT_EQ(first.size_bytes, kBody.size());
    EXPECT_GT(first.mtime_ns, 0);
    EXPECT_EQ(read_file(first.local_path), kBody);
    EXPECT_EQ(list_dir(cache_dir), std::vector<std::string>{remote_cache_file_name(url)});
    // The programs' caches are as private as the Python helper's.
    struct stat st {};
    ASSERT_EQ(::lstat(cache_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::lstat(first.local_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(server->hits.load(), 1);

    server.reset();  // no server any more: the cache alone must answer
    InputSource second;
    ASSERT_TRUE(materialize_remote_input(url, cache_dir, second, error)) << error;
    EXPECT_EQ(second.local_path, first.local_path);
    EXPECT_EQ(second.size_bytes, first.size_bytes);
    EXPECT_EQ(second.mtime_ns, first.mtime_ns);
}

TEST(MaterializeRemoteInput, FailedDownloadsLeaveNothingBehind) {
    ScratchDir dir;
    const std::string cache_dir = dir.sub("remote_inputs");
    LoopbackServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.ok());
    InputSource source;
    std::string error;

    // Bodies cut short (by length or by chunking) and bodies past the deadline.
    for (const char* path : {"/truncated.jsonl", "/chunked_cut.jsonl", "/slow.jsonl"}) {
        const std::string url = server.url("http", path);
        EXPECT_FALSE(materialize_remote_input(url, cache_dir, source, error, DownloadLimits{1}));
        EXPECT_EQ(error.rfind("HTTP request failed: " + url + " (", 0), 0U) << error;
        EXPECT_TRUE(list_dir(cache_dir).empty()) << path;
    }

    const std::string missing = server.url("http", "/missing");
    EXPECT_FALSE(materialize_remote_input(missing, cache_dir, source, error));
    EXPECT_EQ(error, "HTTP GET failed with status 404: " + missing);
    EXPECT_TRUE(list_dir(cache_dir).empty());
}

TEST(MaterializeRemoteInput, CacheDirectoryErrors) {
    ScratchDir dir;
    const std::string blocker = dir.sub("file");
    std::ofstream(blocker) << "x";
    InputSource source;
    std::string error;
    const std::string cache_dir = blocker + "/remote_inputs";
    EXPECT_FALSE(materialize_remote_input("http://127.0.0.1:1/a.jsonl", cache_dir, source, error));
    EXPECT_EQ(error, "failed to create remote cache dir: " + cache_dir);
}

TEST(ResolveRemoteInputs, ListUrlWithRelativeEntriesDownloadsEachInputOnce) {
    ScratchDir dir;
    const std::string cache_dir = dir.sub("remote_inputs");
    LoopbackServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.ok());
    std::vector<InputSource> out;
    std::string error;
    ASSERT_TRUE(resolve_input_sources({}, "", server.url("http", "/lists/list.txt"), cache_dir, out, error)) << error;
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].source, server.url("http", "/lists/part-1.jsonl"));
    EXPECT_EQ(out[1].source, server.url("http", "/lists/sub/part-2.jsonl"));
    EXPECT_EQ(read_file(out[0].local_path), "{\"text\": \"part-1\"}\n");
    EXPECT_EQ(read_file(out[1].local_path), "{\"text\": \"sub/part-2\"}\n");
    EXPECT_EQ(server.hits.load(), 3);  // the list and two inputs; the duplicate came from the cache
    EXPECT_EQ(list_dir(cache_dir).size(), 2U);  // the list itself is not cached

    const std::string missing_list = server.url("http", "/lists/none.txt");
    EXPECT_FALSE(resolve_input_sources({}, "", missing_list, cache_dir, out, error));
    EXPECT_EQ(error, "HTTP GET failed with status 404: " + missing_list);
}

TEST(PrivateCacheDir, CreatedOwnerOnlyAndRefusedWhenOthersCanReachIt) {
    ScratchDir dir;
    std::string error;
    const std::string cache_dir = dir.sub("skeinwork_cpp/remote_inputs");
    ASSERT_TRUE(prepare_private_cache_dir(cache_dir, error)) << error;
    for (const std::string& path : {dir.sub("skeinwork_cpp"), cache_dir}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700U) << path;
    }
    ASSERT_TRUE(prepare_private_cache_dir(cache_dir, error)) << error;  // idempotent

    const std::string unsafe_dir =
        "unsafe remote cache dir (must be a directory owned by the current user with no access for group or "
        "others): ";
    // A directory of ours that others may only read is narrowed; one they may
    // write to is refused.
    const std::string open_dir = dir.sub("open");
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    EXPECT_TRUE(prepare_private_cache_dir(open_dir, error)) << error;
    struct stat narrowed {};
    ASSERT_EQ(::lstat(open_dir.c_str(), &narrowed), 0);
    EXPECT_EQ(narrowed.st_mode & 0777, 0700U);
    for (const mode_t mode : {0770, 0777, 0703}) {
        ASSERT_EQ(::chmod(open_dir.c_str(), mode), 0);
        EXPECT_FALSE(prepare_private_cache_dir(open_dir, error)) << std::oct << mode;
        EXPECT_EQ(error, unsafe_dir + open_dir);
    }
    // A link in place of the directory, even to a private one.
    const std::string link_dir = dir.sub("link");
    ASSERT_EQ(::symlink(cache_dir.c_str(), link_dir.c_str()), 0);
    EXPECT_FALSE(prepare_private_cache_dir(link_dir, error));
    EXPECT_EQ(error, unsafe_dir + link_dir);
    // A plain file in place of the directory.
    const std::string file_dir = dir.sub("plain");
    std::ofstream(file_dir) << "x";
    EXPECT_FALSE(prepare_private_cache_dir(file_dir, error));
    EXPECT_EQ(error, unsafe_dir + file_dir);
    // A parent anyone may write to without the sticky bit: others could swap the cache dir.
    const std::string shared_parent = dir.sub("shared");
    ASSERT_EQ(::mkdir(shared_parent.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared_parent.c_str(), 0777), 0);
    EXPECT_FALSE(prepare_private_cache_dir(shared_parent + "/remote_inputs", error));
    EXPECT_EQ(error, "unsafe remote cache dir parent (another user can change it): " + shared_parent);
    ASSERT_EQ(::chmod(shared_parent.c_str(), 01777), 0);  // like /tmp: fine
    EXPECT_TRUE(prepare_private_cache_dir(shared_parent + "/remote_inputs", error)) << error;
}

TEST(PrivateCacheDir, RefusesDirectoriesOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    // Someone else created skeinwork_cpp first (as in a shared /tmp).
    const std::string planted = dir.sub("skeinwork_cpp");
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(prepare_private_cache_dir(planted + "/remote_inputs", error));
    EXPECT_EQ(error, "unsafe remote cache dir parent (another user can change it): " + planted);
    EXPECT_FALSE(prepare_private_cache_dir(planted, error));
    EXPECT_EQ(error.rfind("unsafe remote cache dir (", 0), 0U) << error;
}

TEST(PrivateCacheDir, NothingAtACacheNameIsTrustedUnlessWeWroteIt) {
    ScratchDir dir;
    const std::string cache_dir = dir.sub("chunks/remote_inputs");
    LoopbackServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.ok());
    const std::string url = server.url("http", "/data/a.jsonl");
    const std::string cache_path = (fs::path(cache_dir) / remote_cache_file_name(url)).string();
    const std::string victim = dir.sub("victim.txt");
    std::ofstream(victim) << "precious";
    const bool root = ::geteuid() == 0;

    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string message;
    };
    const std::string not_regular = "remote cache entry is not a regular file: " + cache_path;
    const std::string not_ours = "remote cache entry was not written by the current user: " + cache_path;
    const Case cases[] = {
        {"link to a file elsewhere", [&] { ASSERT_EQ(::symlink(victim.c_str(), cache_path.c_str()), 0); }, not_regular},
        {"dangling link", [&] { ASSERT_EQ(::symlink(dir.sub("none").c_str(), cache_path.c_str()), 0); }, not_regular},
        {"directory", [&] { ASSERT_EQ(::mkdir(cache_path.c_str(), 0700), 0); }, not_regular},
        {"file others may write",
         [&] {
             std::ofstream(cache_path) << "planted";
             ASSERT_EQ(::chmod(cache_path.c_str(), 0666), 0);
         },
         not_ours},
        {"file of another user",
         [&] {
             std::ofstream(cache_path) << "planted";
             ASSERT_EQ(::chmod(cache_path.c_str(), 0600), 0);
             ASSERT_EQ(::chown(cache_path.c_str(), 65534, 65534), 0);
         },
         not_ours},
        {"cache directory others may write",
         [&] { ASSERT_EQ(::chmod(cache_dir.c_str(), 0777), 0); },
         "unsafe remote cache dir (must be a directory owned by the current user with no access for group or "
         "others): " + cache_dir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && std::string(c.name) == "file of another user") continue;  // chown needs root
        fs::remove_all(dir.sub("chunks"));
        std::string error;
        ASSERT_TRUE(prepare_private_cache_dir(cache_dir, error)) << error;
        c.plant();
        InputSource source;
        EXPECT_FALSE(materialize_remote_input(url, cache_dir, source, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(read_file(victim), "precious");
    }
    EXPECT_EQ(server.hits.load(), 0);

    // With nothing planted the download lands as an owner-only regular file.
    fs::remove_all(dir.sub("chunks"));
    InputSource source;
    std::string error;
    ASSERT_TRUE(materialize_remote_input(url, cache_dir, source, error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(cache_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(read_file(cache_path), kBody);
}

TEST(PrivateCacheDir, SharedTempLocation) {
    EXPECT_EQ(shared_temp_remote_cache_dir(),
              (fs::temp_directory_path() / "skeinwork_cpp" / "remote_inputs").string());
}

}  // namespace
