#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/broadcaster.h"
#include "platform/net/codec.h"

namespace nimbrel::net {

// ---- HTTP -------------------------------------------------------------------

struct HttpRequest {
    std::string method;  // "GET", "HEAD", ...
    std::string path;    // decoded path, without the query
    std::string query;   // raw query text after '?'
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string header(const std::string& name) const;
    std::optional<std::string> query_param(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpResponse json(int status, const Json& body);
    static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// Streams a response of unknown length on the request's own thread.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    // Sends the status line and headers; must come before write().
    virtual bool begin(int status, const std::string& content_type) = 0;
    // False once the client has gone away.
    virtual bool write(std::string_view bytes) = 0;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using StreamHandler = std::function<void(const HttpRequest&, StreamWriter&)>;

// ---- Engine.IO / Socket.IO --------------------------------------------------

struct EngineOptions {
    int ping_interval_ms = 25000;
    int ping_timeout_ms = 20000;
    size_t max_payload = 1000000;
    int connect_timeout_ms = 45000;  // Socket.IO: time allowed for the first CONNECT
    size_t max_queued_packets = 4096;  // per client; overflow disconnects it
};

class SocketState;
class ServerImpl;

// One client's connection to one namespace. Cheap to copy; safe from any thread.
class Socket {
public:
    Socket() = default;
    const std::string& id() const;
    const Json& auth() const;  // the CONNECT payload, {} when none
    bool connected() const;
    // Sends one event with these arguments to this client only.
    void emit(const std::string& event, Json args = Json::array()) const;
    // Leaves this namespace (the client is told; it does not reconnect).
    void disconnect() const;
    // Closes the client's whole connection, as a network failure would.
    void close_connection() const;

private:
    friend class ServerImpl;
    explicit Socket(std::shared_ptr<SocketState> s) : s_(std::move(s)) {}
    std::shared_ptr<SocketState> s_;
};

// Returns the ack arguments, or nothing for no ack.
using EventHandler = std::function<std::optional<Json>(const Socket&, Json args)>;
using ConnectHandler = std::function<void(const Socket&)>;

class Namespace : public Broadcaster {
public:
    // Runs on a thread of its own for every new connection.
    virtual void on_connect(ConnectHandler handler) = 0;
    // Raw form: `args` are the event's arguments (binary values as JSON binary).
    virtual void on(const std::string& event, EventHandler handler) = 0;
    // Single-payload form: the handler gets the first argument (null when none);
    // a returned value is the ack, sent only when the client asked for one.
    void on_payload(const std::string& event, std::function<std::optional<Json>(const Json& payload)> handler);
    // Broadcast to every client connected to this namespace.
    void emit(const std::string& event, const Json& payload) override;
    virtual void emit_args(const std::string& event, Json args) = 0;
    virtual size_t client_count() const = 0;
};

// ---- The server --------------------------------------------------------------

enum class EngineMode { SocketIo, EngineEcho };

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 3001;  // 0 picks a free port
    std::filesystem::path static_dir;  // empty: no static files
    std::vector<std::string> allowed_origins;
    bool allow_any_origin = false;
    // Unknown paths: "/api/..." and "/socket.io/..." get a JSON 404; others get
    // index.html from the static folder when it exists, else a plain 404.
    bool spa_fallback = true;
    std::string engine_path = "/socket.io/";
    EngineMode mode = EngineMode::SocketIo;
    EngineOptions engine;
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void get(const std::string& path, HttpHandler handler);
    void stream(const std::string& path, StreamHandler handler);

    Namespace& of(const std::string& nsp);  // "/" always exists

    // Binds and starts serving on a background thread; throws when it cannot bind.
    void start();
    uint16_t port() const;
    void stop();

private:
    std::unique_ptr<ServerImpl> impl_;
};

// Paces an MJPEG stream: at most one part per `period_s`, each the latest JPEG
// from `source` (an empty one is skipped), until the client goes away.
void serve_mjpeg(StreamWriter& out, double period_s, const std::function<std::string()>& source);
std::string mjpeg_part(std::string_view jpeg);
inline constexpr const char* kMjpegContentType = "multipart/x-mixed-replace; boundary=frame";

// Helpers exposed for tests.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root, std::string_view url_path);
std::string content_type_for(const std::filesystem::path& file);
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false);
bool origin_allowed(const ServerOptions& options, const std::string& origin, const std::string& host_header);

}  // namespace nimbrel::net
