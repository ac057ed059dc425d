// The reference configuration the public Engine.IO / Socket.IO protocol test
// suites expect. PORT picks the port (3000); MODE=engine.io gives the bare
// Engine.IO echo server on /engine.io/ instead of Socket.IO on /socket.io/.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/net/server.h"

using nimbrel::net::Json;

int main() {
    // Ignoring SIGPIPE turns a write to a closed peer into an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    nimbrel::net::ServerOptions o;
    o.port = 3000;
    // An unset or empty PORT keeps 3000.
    if (const char* p = std::getenv("PORT"); p && *p) o.port = static_cast<uint16_t>(std::atoi(p));
    const char* mode = std::getenv("MODE");
    const bool engine_only = mode && std::string(mode) == "engine.io";
    o.allow_any_origin = true;
    o.spa_fallback = false;
    o.engine.ping_interval_ms = 300;
    o.engine.ping_timeout_ms = 200;
    o.engine.max_payload = 1000000;
    o.engine.connect_timeout_ms = 1000;
    if (engine_only) {
        o.mode = nimbrel::net::EngineMode::EngineEcho;
        o.engine_path = "/engine.io/";
    }

    std::unique_ptr<nimbrel::net::Server> server;
    // Tries the IPv6 wildcard first, then IPv4; the first host whose server builds and starts ends
    // the loop, while a failure is printed and the half-made server dropped before the next try.
    for (const char* host : {"::", "0.0.0.0"}) {
        o.host = host;
        try {
            server = std::make_unique<nimbrel::net::Server>(o);
            // On connect the root namespace emits "auth" with the client's auth data as its single
            // argument; "message" is echoed back as "message-back" and returns nothing, while
            // "message-with-ack" returns its arguments unchanged.
            if (!engine_only) {
                auto& root = server->of("/");
                root.on_connect([](const nimbrel::net::Socket& s) { s.emit("auth", Json::array({s.auth()})); });
                root.on("message", [](const nimbrel::net::Socket& s, Json args) -> std::optional<Json> {
                    s.emit("message-back", std::move(args));
                    return std::nullopt;
                });
                root.on("message-with-ack",
                        [](const nimbrel::net::Socket&, Json args) -> std::optional<Json> { return args; });
                // The /custom namespace only answers connects, with the same "auth" event.
                server->of("/custom").on_connect(
                    [](const nimbrel::net::Socket& s) { s.emit("auth", Json::array({s.auth()})); });
            }
            server->start();
            break;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot listen on [%s]:%u: %s\n", host, o.port, e.what());
            server.reset();
        }
    }
    // Reached without a server only when both hosts failed.
    if (!server) return 1;
    std::printf("%s server listening on port %u\n", engine_only ? "Engine.IO" : "Socket.IO", server->port());
    std::fflush(stdout);
    // The process runs until it is killed; main only keeps it alive.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
