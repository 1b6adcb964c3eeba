// Splitting http(s) URLs into TLS flag, host, port and path.
#include "inputs/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

TEST(SplitHttpUrl, AcceptedForms) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"http://host/x.json", false, "host", 80, "/x.json"},
        {"https://host/x.json", true, "host", 443, "/x.json"},
        {"HTTPS://Host/Data.JSON", true, "Host", 443, "/Data.JSON"},
        {"hTtP://host", false, "host", 80, "/"},
        {"http://host:8080/x.json", false, "host", 8080, "/x.json"},
        {"http://[::1]:9000/x.json", false, "::1", 9000, "/x.json"},
        {"https://[fe80::1%25eth0]/a", true, "fe80::1%25eth0", 443, "/a"},
        {"http://[::1]", false, "::1", 80, "/"},
        {"http://::1/x", false, "::1", 80, "/x"},  // several colons: all of it is the host
        {"https://h?x=1", true, "h", 443, "?x=1"},
        {"https://h#frag", true, "h", 443, "#frag"},
        {"https://host/data?part=1&b=/c", true, "host", 443, "/data?part=1&b=/c"},
        {"http://127.0.0.1:65535/", false, "127.0.0.1", 65535, "/"},
    };
    for (const Case& c : cases) {
        ParsedUrl parsed;
        ASSERT_TRUE(split_http_url(c.url, parsed)) << c.url;
        EXPECT_EQ(parsed.use_tls, c.tls) << c.url;
        EXPECT_EQ(parsed.host, c.host) << c.url;
        EXPECT_EQ(parsed.port, c.port) << c.url;
        EXPECT_EQ(parsed.path, c.path) << c.url;
    }
}

TEST(SplitHttpUrl, RejectedForms) {
    for (const char* url : {"ftp://host/x", "http:/host", "https://", "http:///x", "http://host:abc/x",
                            "http://host:/x", "http://:80/x", "http://host:0/x", "http://host:65536/x",
                            "http://host:-1/x", "http://host: 80/x", "http://[::1/x", "http://[]/x",
                            "http://[::1]x/", "http://[::1]:/x", "file:///etc/passwd", ""}) {
        ParsedUrl parsed;
        EXPECT_FALSE(split_http_url(url, parsed)) << url;
    }
}

TEST(RequestTarget, IsAlwaysOriginFormWithoutFragment) {
    EXPECT_EQ(request_target("/a/b?x=1"), "/a/b?x=1");
    EXPECT_EQ(request_target("?x=1"), "/?x=1");
    EXPECT_EQ(request_target("/a#frag"), "/a");
    EXPECT_EQ(request_target("#frag"), "/");
}

TEST(ResolveRedirectLocation, AgainstTheRequestedUrl) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // base, Location, result
        {"http://h:8/a/b.json?x=1", "https://other/c.json", "https://other/c.json"},
        {"http://h:8/a/b.json", "HTTP://Other/C", "HTTP://Other/C"},
        {"https://h/a/b.json", "//cdn/x.json", "https://cdn/x.json"},
        {"http://h:8/a/b.json?x=1", "/c/d.json", "http://h:8/c/d.json"},
        {"http://h:8/a/b.json?x=1", "d.json", "http://h:8/a/d.json"},
        {"http://h:8/a/b.json", "../d.json", "http://h:8/a/../d.json"},
        {"http://h:8/a/b.json?x=1#f", "?y=2", "http://h:8/a/b.json?y=2"},
        {"http://h:8", "d.json", "http://h:8/d.json"},
        {"http://h:8?q=/x", "d.json", "http://h:8/d.json"},
        {"http://h/a", "ftp://h/x", ""},
        {"http://h/a", "file:///etc/passwd", ""},
        {"http://h/a", "javascript:x", ""},
        {"http://h/a", "", ""},
        {"http://h/a/", "b:c/d", ""},
        {"http://h/a/", "b/c:d", "http://h/a/b/c:d"},
    };
    for (const auto& [base, location, result] : cases) {
        EXPECT_EQ(resolve_redirect_location(base, location), result) << base << " + " << location;
    }
}

}  // namespace
