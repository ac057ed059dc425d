/*
 * Runs a real Server on a free port over a temporary web folder and checks its HTTP side with raw
 * requests. SetUp builds a dist folder, a secret file beside it, and a symlink in dist that points
 * at that secret. start then registers JSON, slow, throwing and MJPEG stream routes and starts the
 * server. The tests cover static content types, containment within dist, the index.html fallback,
 * HEAD and other methods, cross-origin headers, stream framing and hang-up, and that one slow
 * handler does not hold up others.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/server.h"
#include "support/fakes.h"
#include "support/raw_http.h"

namespace nimbrel::net {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::http_read_stream;
using nimbrel::testing::http_request;
using nimbrel::testing::spit;
using nimbrel::testing::TempDir;

class Http : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(web.path() / "dist" / "assets");
        spit(web / "dist/index.html", "<html>app</html>");
        spit(web / "dist/assets/app.js", "console.log(1)");
        spit(web / "dist/assets/style.css", "body{}");
        spit(web / "dist/logo.svg", "<svg/>");
        spit(web / "secret.txt", "top secret");
        // The link sits inside dist but points outside it, so serving it would expose the secret.
        fs::create_symlink(web / "secret.txt", web / "dist/link-out.txt");
        start();
    }
    void start() {
        ServerOptions o;
        o.port = 0;
        o.static_dir = web / "dist";
        o.allowed_origins = {"http://ui.example"};
        server = std::make_unique<Server>(o);
        server->get("/api/health", [](const HttpRequest&) { return HttpResponse::json(200, Json{{"ok", true}}); });
        server->get("/api/slow", [](const HttpRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            return HttpResponse::text(200, "late");
        });
        server->get("/api/boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
        // The handler runs until serve_mjpeg returns and then sets stream_ended; a test polls that
        // flag from another thread, hence the atomic.
        server->stream("/api/stream", [this](const HttpRequest&, StreamWriter& out) {
            if (!out.begin(200, kMjpegContentType)) return;
            int n = 0;
            // Fetch 1 gives JPEG1, fetch 2 an empty string, and fetch 3 JPEG3; the expected body
            // shows that empty frames produce no part.
            serve_mjpeg(out, 0.01, [&n] {
                ++n;
                return n % 2 ? std::string("JPEG") + std::to_string(n) : std::string();  // every other fetch is empty
            });
            stream_ended = true;
        });
        server->start();
    }
    // stop runs before the TempDir member is destroyed, because members are destroyed after
    // TearDown.
    void TearDown() override { server->stop(); }
    uint16_t port() const { return server->port(); }
    nimbrel::testing::RawResponse get(const std::string& target, std::map<std::string, std::string> h = {}) {
        return http_request(port(), "GET", target, h);
    }

    TempDir web;
    std::unique_ptr<Server> server;
    std::atomic<bool> stream_ended{false};
};

TEST_F(Http, StaticFilesWithTheirContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/assets/app.js", "text/javascript; charset=utf-8"},
        {"/assets/style.css", "text/css; charset=utf-8"},
        {"/logo.svg", "image/svg+xml"},
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/%61pp.js", "text/javascript; charset=utf-8"},
    };
    // The %61 row checks that percent escapes are decoded before the file lookup.
    for (const auto& [path, type] : cases) {
        auto r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.headers["content-type"], type) << path;
    }
    EXPECT_EQ(get("/assets/app.js").body, "console.log(1)");
}

TEST_F(Http, NothingOutsideTheFolderIsReachable) {
    // Covers plain and encoded dot segments, backslashes, a doubled leading slash, an encoded NUL
    // and the outbound symlink; each must return the app shell and never the secret.
    for (const char* path : {"/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
                             "/assets/..%2f..%2fsecret.txt", "//etc/passwd", "/link-out.txt", "/..\\secret.txt",
                             "/%00index.html"}) {
        auto r = get(path);
        EXPECT_EQ(r.body.find("top secret"), std::string::npos) << path;
        EXPECT_NE(r.body.find("app"), std::string::npos) << path;  // the app shell, via the fallback
    }
}

TEST_F(Http, NotFoundFallbackRules) {
    // Unknown paths under /api/ and /socket.io/ get a 404, while /api with no slash, client-side
    // routes and missing assets get index.html.
    auto api = get("/api/unknown");
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body, "{\"ok\":false,\"error\":\"not found\"}");
    EXPECT_EQ(get("/socket.io/other").status, 404);
    for (const char* path : {"/api", "/fleet/view", "/assets/missing.js"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "<html>app</html>") << path;
    }
    // Without index.html the fallback itself becomes a 404, while registered routes still answer.
    fs::remove(web / "dist/index.html");
    EXPECT_EQ(get("/fleet/view").status, 404);
    EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(Http, HeadAndMethods) {
    auto head = http_request(port(), "HEAD", "/assets/app.js");
    EXPECT_EQ(head.status, 200);
    // 14 is the length of "console.log(1)"; HEAD reports it but sends no body.
    EXPECT_EQ(head.headers["content-length"], "14");
    EXPECT_EQ(head.body, "");
    // DELETE on a static file is refused with 405.
    EXPECT_EQ(http_request(port(), "DELETE", "/assets/app.js").status, 405);
}

TEST_F(Http, CrossOriginHeadersOnlyForAllowedOrigins) {
    auto ok = get("/api/health", {{"Origin", "http://ui.example"}});
    EXPECT_EQ(ok.headers["access-control-allow-origin"], "http://ui.example");
    EXPECT_EQ(ok.headers["access-control-allow-credentials"], "true");
    auto other = get("/api/health", {{"Origin", "http://evil.example"}});
    // A foreign origin gets no CORS headers at all.
    EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
    auto preflight = http_request(port(), "OPTIONS", "/api/health",
                                  {{"Origin", "http://ui.example"}, {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.status, 204);
    // The preflight echoes back the requested header names.
    EXPECT_EQ(preflight.headers["access-control-allow-headers"], "content-type");
    // Socket.IO refuses a foreign page outright.
    auto refused = get("/socket.io/?EIO=4&transport=polling", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(refused.status, 403);
    // A page served from the server's own address counts as the same origin and is let in.
    auto same = get("/socket.io/?EIO=4&transport=polling",
                    {{"Origin", "http://127.0.0.1:" + std::to_string(port())}});
    EXPECT_EQ(same.status, 200);
}

TEST_F(Http, MjpegStreamPartsAndHangUp) {
    const std::string raw = http_read_stream(port(), "/api/stream", [](const std::string& so_far) {
        return so_far.find("JPEG3\r\n") != std::string::npos;
    });
    // If the blank line is missing, find gives npos and body wraps to npos + 4, which the assert
    // rejects.
    const size_t body = raw.find("\r\n\r\n") + 4;
    ASSERT_NE(body, std::string::npos + 4);
    EXPECT_NE(raw.find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"), std::string::npos);
    // The stream has no end, so no length is sent.
    EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
    EXPECT_EQ(raw.substr(body),
              "--frame\r\nContent-Type: image/jpeg\r\n\r\nJPEG1\r\n"
              "--frame\r\nContent-Type: image/jpeg\r\n\r\nJPEG3\r\n");
    // The stream's thread notices the client has gone and ends.
    for (int i = 0; i < 200 && !stream_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // http_read_stream has already closed the socket; the loop above waits up to 2 s for the
    // handler to notice and return.
    EXPECT_TRUE(stream_ended);
    // The server still answers after the stream ends.
    EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(Http, SlowOrFailingHandlersDoNotBlockOthers) {
    std::thread slow([this] { EXPECT_EQ(get("/api/slow").body, "late"); });
    // Gives the slow request time to reach its handler first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/api/health").status, 200);
    // Generous: the point is that it does not wait for the 3 s handler.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
    auto boom = get("/api/boom");
    // The thrown message becomes the error text in a JSON 500 body.
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, "{\"ok\":false,\"error\":\"boom\"}");
    slow.join();
}

TEST(HttpHelpers, PercentDecoding) {
    // '+' is kept in paths and turned into a space only when the second argument is true; a bad or
    // truncated escape gives nullopt.
    EXPECT_EQ(percent_decode("/a%20b+c"), "/a b+c");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    EXPECT_EQ(percent_decode("%zz"), std::nullopt);
    EXPECT_EQ(percent_decode("%4"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::net
