// A Socket.IO server for the browser-side tests: echo, acks, broadcasts,
// binary payloads and server-side disconnects. Prints its port on stdout.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/net/server.h"

using nimbrel::net::Json;
using nimbrel::net::Socket;

int main() {
    // Ignoring SIGPIPE makes a write to a socket the browser has closed fail with an error instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    nimbrel::net::ServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; a non-empty PORT variable replaces it.
    o.port = 0;
    if (const char* p = std::getenv("PORT"); p && *p) o.port = static_cast<uint16_t>(std::atoi(p));
    o.allowed_origins = {"http://allowed.example"};
    // MAX_QUEUE, when set and non-empty, is parsed as a base-10 unsigned count for
    // engine.max_queued_packets.
    if (const char* q = std::getenv("MAX_QUEUE"); q && *q) o.engine.max_queued_packets = std::strtoul(q, nullptr, 10);
    nimbrel::net::Server server(o);
    auto& root = server.of("/");
    server.of("/admin").on_connect([](const Socket& s) { s.emit("welcome", Json::array({"admin"})); });

    root.on_connect([](const Socket& s) { s.emit("welcome", Json::array({Json{{"id", s.id()}}})); });
    // Echo sends the arguments back twice: once as an 'echo' event and once as the
    // acknowledgement.
    root.on("echo", [](const Socket& s, Json args) -> std::optional<Json> {
        s.emit("echo", args);
        return args;
    });
    // Returning nullopt sends no acknowledgement; the arguments go to every client of the root
    // namespace as 'news'.
    root.on("broadcast", [&root](const Socket&, Json args) -> std::optional<Json> {
        root.emit_args("news", std::move(args));
        return std::nullopt;
    });
    // drop-me closes the whole connection, while leave calls disconnect on the socket.
    root.on("drop-me", [](const Socket& s, Json) -> std::optional<Json> {
        s.close_connection();
        return std::nullopt;
    });
    root.on("leave", [](const Socket& s, Json) -> std::optional<Json> {
        s.disconnect();
        return std::nullopt;
    });
    root.on("binary-please", [](const Socket& s, Json) -> std::optional<Json> {
        // 256 bytes holding each value from 0 to 255 once, in order.
        std::vector<std::uint8_t> bytes(256);
        for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
        s.emit("binary", Json::array({"bytes", Json::binary(bytes)}));
        return std::nullopt;
    });
    root.on("count", [&root](const Socket&, Json) -> std::optional<Json> {
        return Json::array({root.client_count()});
    });
    root.on_payload("payload", [](const Json& payload) -> std::optional<Json> {
        return Json{{"ok", true}, {"got", payload}};
    });
    root.on("slow", [](const Socket&, Json args) -> std::optional<Json> {
        // Sleeps inside the handler for 500 ms by default, or for the first argument in
        // milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(args.empty() ? 500 : args[0].get<int>()));
        return Json::array({"slept"});
    });
    // Load generator support: broadcast `count` payloads of `size` bytes at `hz`.
    root.on("start-load", [&root](const Socket&, Json args) -> std::optional<Json> {
        const int hz = args.at(0).get<int>(), total = args.at(1).get<int>(), size = args.at(2).get<int>();
        // The thread is detached so the ack returns at once; it captures root by reference, which
        // stays valid because main never returns.
        std::thread([&root, hz, total, size] {
            const std::string filler(static_cast<size_t>(size), 'x');
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < total; ++i) {
                // Each payload carries its send time as seconds since the epoch, taken from the
                // system clock.
                const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                root.emit("load", Json{{"seq", i}, {"t", t}, {"pad", filler}});
                // Each deadline is a whole period after the previous one, so time spent emitting
                // adds no drift; 1000000 / hz is whole microseconds, for example 33333 at 30 hz.
                next += std::chrono::microseconds(1000000 / hz);
                std::this_thread::sleep_until(next);
            }
            root.emit("load-done", Json{{"count", total}});
        }).detach();
        return Json::array({"started"});
    });
    server.start();
    // The port is read after start, so a requested port 0 prints the real port; the flush lets a
    // parent reading the pipe see the line at once.
    std::printf("listening on %u\n", server.port());
    std::fflush(stdout);
    // Keeps main, and with it server and root, alive until the process is killed.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
