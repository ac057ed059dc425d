// HTTP, Engine.IO v4 and Socket.IO v5 on one port, over Boost.Beast.
//
// All connection and session state lives on one I/O thread; other threads
// reach it only by posting work to it. Event handlers run on threads of their
// own. Each client has its own outbound queue, so a stalled client never holds
// up a broadcast: when its queue overflows it is disconnected.
#include "platform/net/server.h"

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/log.h"

namespace nimbrel::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using StringRequest = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;

// Each accepted TCP connection starts as an HttpConn, which reads one request at a time and passes
// it to ServerImpl::handle_request. That sends the Engine.IO path to polling or WebSocket upgrade,
// registered GET routes to detached handler threads, stream routes to a thread that takes over the
// socket, and everything else to static files. Each Engine.IO client is an EngineSession in
// ServerImpl::sessions, holding either a parked long-poll with its outbound deque or a WsConn with
// its own write queue, plus its ping timers. Incoming packets pass through on_packet into
// sio_message and sio_dispatch, which create one SocketState per namespace and register it with a
// NamespaceImpl. Handler threads reach sessions again only by posting encoded packets back through
// ServerImpl::post, and close_session tears a session down once, guarded by its closed flag.
class HttpConn;
class WsConn;
class EngineSession;
class NamespaceImpl;

namespace {

// Builds 20 characters from a 64-symbol alphabet. Because 64 divides the generator's 2^64 range
// evenly, rng() % 64 picks each symbol equally often. The generator is thread_local, so no two
// threads share its state.
std::string random_id() {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string id(20, ' ');
    for (auto& c : id) c = chars[rng() % 64];
    return id;
}

// Converts a Beast request into the handler-facing HttpRequest. The target is split at the first
// '?', and only the path part is percent-decoded. Header names are lowercased so lookups such as
// header("origin") match any case, and a repeated header keeps only its last value because each
// assignment overwrites the entry.
HttpRequest to_request(const StringRequest& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    const std::string target(req.target());
    const size_t q = target.find('?');
    const std::string raw_path = target.substr(0, q);
    // percent_decode returns an optional; a path that cannot be decoded keeps its raw text instead
    // of failing the request.
    r.path = percent_decode(raw_path).value_or(raw_path);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(field.value());
    }
    r.body = req.body();
    return r;
}

// Builds the Engine.IO error body of the form {code, message}; callers pair it with HTTP 400 or
// 403.
Json engine_error(int code, const char* message) { return Json{{"code", code}, {"message", message}}; }

}  // namespace

// ---------------------------------------------------------------------------

class SocketState {
public:
    // One instance is shared by the I/O thread, the namespace's socket map and every Socket handle
    // given to handlers. connected is atomic because handler threads read it while the I/O thread
    // clears it.
    ServerImpl* server = nullptr;
    std::string id;
    std::string nsp;
    // Stays an empty object unless the client's Connect packet carried data.
    Json auth = Json::object();
    std::weak_ptr<EngineSession> session;  // dereferenced on the I/O thread only
    std::atomic<bool> connected{true};
};

// Owns the listener, the single-threaded io_context and every session. The route maps are guarded
// by routes_mutex because Server::get, stream and of may run on other threads while the I/O thread
// looks routes up.
class ServerImpl {
public:
    explicit ServerImpl(ServerOptions o);
    // stop() does nothing the second time, so destroying the server after an explicit Server::stop
    // is harmless.
    ~ServerImpl() { stop(); }

    // Called on the I/O thread.
    void handle_request(const std::shared_ptr<HttpConn>& conn, StringRequest req);
    void handle_body_too_large(const std::shared_ptr<HttpConn>& conn, const StringRequest& header_only);

    // Engine.IO, I/O thread.
    void engine_http(const std::shared_ptr<HttpConn>& conn, StringRequest req, const HttpRequest& r);
    void engine_upgrade(const std::shared_ptr<HttpConn>& conn, StringRequest req, const HttpRequest& r);
    std::shared_ptr<EngineSession> new_session(bool websocket);
    void on_packet(const std::shared_ptr<EngineSession>& s, EioPacket p);
    void on_ws_frame(const std::shared_ptr<WsConn>& ws, std::string data, bool binary);
    void on_ws_closed(const std::shared_ptr<WsConn>& ws);
    void close_session(const std::shared_ptr<EngineSession>& s, const std::string& reason);
    void send(const std::shared_ptr<EngineSession>& s, EioPacket p);
    void flush(const std::shared_ptr<EngineSession>& s);
    void schedule_ping(const std::shared_ptr<EngineSession>& s);

    // Socket.IO, I/O thread.
    void sio_message(const std::shared_ptr<EngineSession>& s, EioPacket p);
    void sio_dispatch(const std::shared_ptr<EngineSession>& s, SioPacket p);
    void sio_send(const std::shared_ptr<EngineSession>& s, const SioPacket& p);
    // Static so that Socket and NamespaceImpl can call it from posted lambdas; it must still run
    // on the I/O thread because it goes through send.
    static void enqueue_encoded(const std::shared_ptr<EngineSession>& s, const SioEncoded& enc, ServerImpl& srv);

    std::vector<std::pair<std::string, std::string>> cors_headers(const HttpRequest& r) const;
    void respond(const std::shared_ptr<HttpConn>& conn, const StringRequest& req, HttpResponse res, const HttpRequest& r);
    void preflight(const std::shared_ptr<HttpConn>& conn, const StringRequest& req, const HttpRequest& r,
                   const char* methods);

    // This is the only way other threads touch sessions: the function runs later on the I/O
    // thread, in posting order.
    void post(std::function<void()> fn) { asio::post(io, std::move(fn)); }
    void start();
    void stop();
    void accept();

    ServerOptions options;
    // A concurrency hint of 1 matches the single thread that runs this context.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::atomic<bool> running{false};

    std::mutex routes_mutex;
    std::map<std::string, HttpHandler> gets;
    std::map<std::string, StreamHandler> streams;
    // Entries are only added and never erased, so raw pointers handed out by find_namespace stay
    // valid for the server's life.
    std::map<std::string, std::unique_ptr<NamespaceImpl>> namespaces;

    std::map<std::string, std::shared_ptr<EngineSession>> sessions;  // I/O thread only

    // Takes the lock because Server::of may add entries concurrently. It returns nullptr for an
    // unregistered namespace, and a Connect for such a namespace is answered with ConnectError.
    NamespaceImpl* find_namespace(const std::string& nsp) {
        std::lock_guard lock(routes_mutex);
        auto it = namespaces.find(nsp);
        return it == namespaces.end() ? nullptr : it->second.get();
    }
};

// ---------------------------------------------------------------------------

class NamespaceImpl : public Namespace {
public:
    // The handler maps are guarded by mutex_ because registration and lookup happen on different
    // threads. sockets_ is touched only on the I/O thread, and count_ mirrors its size so
    // client_count can be read from any thread.
    NamespaceImpl(ServerImpl& srv, std::string name) : srv_(srv), name_(std::move(name)) {}

    void on_connect(ConnectHandler handler) override {
        std::lock_guard lock(mutex_);
        connect_ = std::move(handler);
    }
    void on(const std::string& event, EventHandler handler) override {
        std::lock_guard lock(mutex_);
        events_[event] = std::move(handler);
    }
    // Puts the event name in front of the arguments, so emit_args("tick", [1,2]) sends the data
    // array ["tick",1,2] to every socket connected to this namespace.
    void emit_args(const std::string& event, Json args) override {
        Json data = Json::array({event});
        for (auto& a : args) data.push_back(std::move(a));
        SioPacket p;
        p.type = SioType::Event;
        p.nsp = name_;
        p.data = std::move(data);
        // Encode once on the caller's thread; the I/O thread only queues copies.
        auto enc = std::make_shared<SioEncoded>(sio_encode(p));
        // The broadcast runs on the I/O thread, where sockets_ can be read without a lock.
        srv_.post([this, enc] {
            // Sending may disconnect a client that is not keeping up, which
            // removes it from the map: walk a copy.
            std::vector<std::shared_ptr<SocketState>> targets;
            targets.reserve(sockets_.size());
            for (const auto& [id, sock] : sockets_) targets.push_back(sock);
            for (const auto& sock : targets)
                if (auto s = sock->session.lock(); s && sock->connected) ServerImpl::enqueue_encoded(s, *enc, srv_);
        });
    }
    size_t client_count() const override { return count_.load(); }

    // Returns a copy so the handler can be called after the lock is released.
    ConnectHandler connect_handler() {
        std::lock_guard lock(mutex_);
        return connect_;
    }
    // An empty result means no handler is registered. sio_dispatch then drops the event, including
    // any ack the client asked for.
    std::optional<EventHandler> event_handler(const std::string& event) {
        std::lock_guard lock(mutex_);
        auto it = events_.find(event);
        if (it == events_.end()) return std::nullopt;
        return it->second;
    }
    // Runs on the I/O thread only. count_ is republished after every change so readers on other
    // threads see the current size.
    void add(const std::shared_ptr<SocketState>& s) {
        sockets_[s->id] = s;
        count_ = sockets_.size();
    }
    void remove(const std::string& id) {
        sockets_.erase(id);
        count_ = sockets_.size();
    }
    const std::string& name() const { return name_; }

private:
    ServerImpl& srv_;
    const std::string name_;
    std::mutex mutex_;
    ConnectHandler connect_;
    std::map<std::string, EventHandler> events_;
    std::map<std::string, std::shared_ptr<SocketState>> sockets_;  // I/O thread only
    std::atomic<size_t> count_{0};
};

// ---------------------------------------------------------------------------

class EngineSession : public std::enable_shared_from_this<EngineSession> {
public:
    // Holds per-client Engine.IO state and is touched only on the I/O thread. The three timers run
    // on the server's io_context, and their callbacks hold only weak pointers, so a session erased
    // from the map is not kept alive by pending waits.
    EngineSession(asio::io_context& io, std::string id, bool ws)
        : sid(std::move(id)), websocket(ws), ping_timer(io), pong_timer(io), connect_timer(io) {}

    std::string sid;
    bool websocket;  // the active transport
    // Set once by close_session. Timer callbacks, send and the packet paths all check it, so
    // nothing is sent after teardown.
    bool closed = false;
    std::deque<EioPacket> outbound;  // polling only
    // Holds at most one parked long-poll GET; a second overlapping GET closes the session.
    // pending_req and pending_info keep what respond needs to answer that GET later.
    std::shared_ptr<HttpConn> pending_get;
    StringRequest pending_req;
    HttpRequest pending_info;
    // ws is the live WebSocket transport. probe is a WebSocket still being tested during an
    // upgrade from polling; it becomes ws when the client sends the upgrade packet.
    std::shared_ptr<WsConn> ws, probe;
    bool probed = false;  // the probe answered: polls now end at once with a noop
    asio::steady_timer ping_timer, pong_timer, connect_timer;

    // A second Connect to the same namespace replaces that namespace's entry.
    std::map<std::string, std::shared_ptr<SocketState>> sockets;  // by namespace
    // A decoded Socket.IO packet waiting for its binary attachments. partial_buffers collects them
    // in arrival order until the announced count is reached.
    std::optional<SioPacket> partial;
    std::vector<std::string> partial_buffers;
};

// ---------------------------------------------------------------------------

class WsConn : public std::enable_shared_from_this<WsConn> {
public:
    // Wraps one WebSocket with its own outbound deque so writes are strictly serialised. At most
    // one async_write is in flight, tracked by writing_, and in_flight_ and wire_ keep its data
    // alive until it completes.
    WsConn(tcp::socket&& socket, ServerImpl& srv) : ws_(std::move(socket)), srv_(srv) {}

    void accept(StringRequest req, std::function<void(std::shared_ptr<WsConn>)> on_open) {
        // Beast's suggested server timeouts bound the handshake and the idle time.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // A message larger than the Engine.IO maxPayload fails the read, which ends the connection
        // through on_ws_closed.
        ws_.read_message_max(srv_.options.engine.max_payload);
        ws_.async_accept(req, [self = shared_from_this(), on_open = std::move(on_open)](beast::error_code ec) {
            // A failed handshake simply drops the last reference; no session exists yet at this
            // point.
            if (ec) return;
            on_open(self);
            // on_open runs before the first read, so the session link is in place when the first
            // frame arrives.
            self->read();
        });
    }

    // Enforces no limit itself; ServerImpl::send checks max_queued_packets using queued().
    void queue(EioPacket p) {
        out_.push_back(std::move(p));
        write_next();
    }
    size_t queued() const { return out_.size(); }
    // Hard close: drops queued packets and closes the TCP socket at once, which fails any pending
    // read or write. Setting closing_ as well means no new write starts.
    void close() {
        if (closed_) return;
        closed_ = closing_ = true;
        out_.clear();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
    }
    // Sends a normal WebSocket close frame when no write is in flight; when one is, it uses the
    // hard close instead of waiting for the write to finish.
    void close_gracefully() {
        if (closing_) return;
        closing_ = true;
        out_.clear();
        if (writing_) {
            close();
            return;
        }
        // A peer that does not answer the close handshake must not keep the
        // connection (or its client's view of it) alive.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(1);
        // With the idle timeout and pings turned off, only the one-second handshake limit governs
        // the closing phase.
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            // Whatever the close result, the socket is closed so the peer cannot hold it open.
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }
    // Weak so a connection never keeps a closed session alive. The accept callback sets it before
    // the first frame is read.
    std::weak_ptr<EngineSession> session;

private:
    // Reads one whole message at a time. Any read error, including the one caused by close(),
    // reports the transport as closed. Reading stops once closing_ is set, so no frames are
    // handled after a graceful close begins.
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->srv_.on_ws_closed(self);
                return;
            }
            std::string data = beast::buffers_to_string(self->buffer_.data());
            // Empties the buffer so the next message starts fresh.
            self->buffer_.consume(self->buffer_.size());
            // got_text tells whether the message came as text frames; anything else is passed on
            // as binary.
            self->srv_.on_ws_frame(self, std::move(data), !self->ws_.got_text());
            if (!self->closing_) self->read();
        });
    }
    // Starts a write only when none is running, a packet is queued and the connection is not
    // closing. Each completion calls this again, so the deque drains in order.
    void write_next() {
        if (writing_ || out_.empty() || closing_) return;
        writing_ = true;
        in_flight_ = std::move(out_.front());
        out_.pop_front();
        // The frame type follows the packet: binary packets go out as binary frames and the rest
        // as text.
        ws_.text(!in_flight_.binary);
        wire_ = eio_ws_text(in_flight_);
        ws_.async_write(asio::buffer(wire_), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->writing_ = false;
            if (ec) {
                // A failed write closes the socket hard, and the failing read then reports the
                // transport as closed.
                self->close();
                return;
            }
            self->write_next();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    ServerImpl& srv_;
    std::deque<EioPacket> out_;
    EioPacket in_flight_;
    std::string wire_;
    bool writing_ = false;
    bool closing_ = false;  // no more writes are queued
    bool closed_ = false;   // the socket itself is closed
};

// ---------------------------------------------------------------------------

class HttpConn : public std::enable_shared_from_this<HttpConn> {
public:
    // Serves keep-alive HTTP/1.1 on one socket: read a request, hand it to the server, and read
    // the next one once send completes. A connection is either answered with send, parked for a
    // long-poll, or released to become a WebSocket or a stream.
    HttpConn(tcp::socket&& socket, ServerImpl& srv) : stream_(std::move(socket)), srv_(srv) {}

    void read() {
        // Creates a fresh parser for each request, because a Beast parser handles one message.
        parser_.emplace();
        // Read somewhat past the payload limit so an oversized POST still gets
        // its 413 answer instead of a reset mid-upload.
        parser_->body_limit(std::max<size_t>(srv_.options.engine.max_payload, 64 * 1024) * 4);
        parser_->header_limit(16 * 1024);
        // The 60-second deadline covers reading the whole request; park removes it.
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->on_read(ec);
        });
    }

    void send(StringResponse res) {
        // Held in a shared_ptr so the response lives until async_write completes.
        auto sp = std::make_shared<StringResponse>(std::move(res));
        stream_.expires_after(std::chrono::seconds(60));
        http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
            // need_eof is true when the response closes the connection. Only the sending side is
            // shut, so the client still reads the complete answer before end of stream.
            if (ec || sp->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    // Clears the 60-second deadline so the stream does not time out a parked long-poll. The
    // session's next ping answers that poll within one ping interval.
    void park() { stream_.expires_never(); }

    // Hands the raw socket to a WebSocket or stream thread; this HttpConn does nothing more with
    // it.
    tcp::socket release() { return stream_.release_socket(); }

private:
    void on_read(beast::error_code ec) {
        // The parser already holds the headers here, and handle_body_too_large uses them to send a
        // 413 answer.
        if (ec == http::error::body_limit) {
            srv_.handle_body_too_large(shared_from_this(), parser_->get());
            return;
        }
        // Any other error, including the 60-second timeout or a client close, ends the connection
        // without a reply.
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        srv_.handle_request(shared_from_this(), parser_->release());
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    ServerImpl& srv_;
};

// ---------------------------------------------------------------------------

class SocketStreamWriter : public StreamWriter {
public:
    // Writes a raw HTTP/1.1 response head and body straight to a blocking socket from the stream
    // thread, without Beast. No Content-Length is sent, so the body ends when the socket closes,
    // as the Connection: close header announces.
    SocketStreamWriter(tcp::socket& socket, std::vector<std::pair<std::string, std::string>> extra)
        : socket_(socket), extra_(std::move(extra)) {}
    bool begin(int status, const std::string& content_type) override {
        // obsolete_reason supplies the standard reason phrase, for example "OK" for 200.
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
        head += "Content-Type: " + content_type + "\r\n";
        head += "Cache-Control: no-cache, no-store\r\nConnection: close\r\n";
        for (const auto& [k, v] : extra_) head += k + ": " + v + "\r\n";
        head += "\r\n";
        return write(head);
    }
    // Returns false on any socket error so the handler can stop once the client has gone.
    bool write(std::string_view bytes) override {
        beast::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

private:
    // A reference to the socket owned by the stream thread's lambda, which outlives this writer.
    tcp::socket& socket_;
    std::vector<std::pair<std::string, std::string>> extra_;
};

// ---------------------------------------------------------------------------

ServerImpl::ServerImpl(ServerOptions o) : options(std::move(o)) {
    // The default namespace exists from construction, so clients can connect to "/" even if
    // Server::of is never called.
    namespaces["/"] = std::make_unique<NamespaceImpl>(*this, "/");
}

// Binds and listens synchronously, so bind errors reach the caller as exceptions, and then runs
// the io_context on one dedicated thread. An exception escaping a handler is logged and the run
// loop resumes; io.run returns normally after stop().
void ServerImpl::start() {
    const auto address = asio::ip::make_address(options.host);
    tcp::endpoint ep(address, options.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    if (address.is_v6()) {
        beast::error_code ignored;  // dual-stack where the system allows it
        acceptor.set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Set before the thread starts so stop() knows there is a thread to join.
    running = true;
    accept();
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "HttpServer");
        for (;;) {
            try {
                io.run();
                break;
            } catch (const std::exception& e) {
                logf("[socket] WARNING: server loop error: {}", e.what());
            }
        }
    });
}

void ServerImpl::stop() {
    // The exchange makes a second stop do nothing. io.stop abandons pending work without running
    // it.
    if (!running.exchange(false)) return;
    io.stop();
    if (thread.joinable()) thread.join();
}

void ServerImpl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // A closed acceptor means the server is shutting down, so accepting stops.
        if (!acceptor.is_open()) return;
        if (ec) {
            // Out of file descriptors and the like: back off instead of spinning.
            logf("[socket] WARNING: accept failed: {}", ec.message());
            auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
            timer->async_wait([this, timer](beast::error_code) { accept(); });
            return;
        }
        // Turns off Nagle's algorithm so small packets such as pings go out at once; a failure
        // here is ignored.
        socket.set_option(tcp::no_delay(true), ec);
        // The HttpConn keeps itself alive through the shared_ptr captured by its pending read.
        std::make_shared<HttpConn>(std::move(socket), *this)->read();
        accept();
    });
}

// Without an Origin header no CORS headers are added. With allow_any_origin every origin gets "*"
// without credentials. Otherwise only an exact match in allowed_origins has its own origin echoed
// back with credentials, and Vary: Origin stops caches from mixing the answers.
std::vector<std::pair<std::string, std::string>> ServerImpl::cors_headers(const HttpRequest& r) const {
    const std::string origin = r.header("origin");
    if (origin.empty()) return {};
    if (options.allow_any_origin) return {{"Access-Control-Allow-Origin", "*"}};
    if (std::find(options.allowed_origins.begin(), options.allowed_origins.end(), origin) ==
        options.allowed_origins.end())
        return {};
    return {{"Access-Control-Allow-Origin", origin}, {"Access-Control-Allow-Credentials", "true"}, {"Vary", "Origin"}};
}

void ServerImpl::respond(const std::shared_ptr<HttpConn>& conn, const StringRequest& req, HttpResponse res,
                         const HttpRequest& r) {
    // The response uses the request's HTTP version.
    StringResponse out{static_cast<http::status>(res.status), req.version()};
    out.set(http::field::server, "Nimbrel");
    out.set(http::field::content_type, res.content_type);
    for (const auto& [k, v] : cors_headers(r)) out.set(k, v);
    // Handler headers are applied after the CORS headers, so a handler can override them because
    // set replaces a field.
    for (const auto& [k, v] : res.headers) out.set(k, v);
    out.keep_alive(req.keep_alive());
    // A HEAD answer carries the Content-Length the GET would have, but no body.
    if (req.method() == http::verb::head) {
        out.content_length(res.body.size());
    } else {
        out.body() = std::move(res.body);
        out.prepare_payload();
    }
    conn->send(std::move(out));
}

// Cross-origin preflight: the admitting headers only for an allowed origin.
void ServerImpl::preflight(const std::shared_ptr<HttpConn>& conn, const StringRequest& req, const HttpRequest& r,
                           const char* methods) {
    HttpResponse res = HttpResponse::text(204, "");
    // A disallowed origin still gets a bare 204, but without the Allow headers a browser needs to
    // proceed.
    if (!cors_headers(r).empty()) {
        res.headers.emplace_back("Access-Control-Allow-Methods", methods);
        const std::string wanted = r.header("access-control-request-headers");
        if (!wanted.empty()) res.headers.emplace_back("Access-Control-Allow-Headers", wanted);
        // Browsers may cache this preflight answer for 600 seconds.
        res.headers.emplace_back("Access-Control-Max-Age", "600");
    }
    respond(conn, req, std::move(res), r);
}

// Only the headers were parsed. If the request targets an existing Engine.IO session, that session
// is closed because its POST cannot be delivered. The 413 goes out with keep_alive false because
// the rest of the oversized body is still unread on the socket.
void ServerImpl::handle_body_too_large(const std::shared_ptr<HttpConn>& conn, const StringRequest& header_only) {
    const HttpRequest r = to_request(header_only);
    if (r.path == options.engine_path) {
        if (auto sid = r.query_param("sid")) {
            auto it = sessions.find(*sid);
            if (it != sessions.end()) close_session(it->second, "payload too large");
        }
    }
    // A body-less copy that carries only what respond reads from the request.
    StringRequest req{header_only.method(), header_only.target(), header_only.version()};
    req.keep_alive(false);
    respond(conn, req, HttpResponse::text(413, "payload too large"), r);
}

// Routes in this order: the Engine.IO path for any method, then OPTIONS, then GET or HEAD to
// registered handlers, streams, static files and the not-found fallbacks. A path registered both
// as a handler and as a stream goes to the handler.
void ServerImpl::handle_request(const std::shared_ptr<HttpConn>& conn, StringRequest req) {
    const HttpRequest r = to_request(req);

    if (r.path == options.engine_path) {
        if (websocket::is_upgrade(req))
            engine_upgrade(conn, std::move(req), r);
        else
            engine_http(conn, std::move(req), r);
        return;
    }

    if (req.method() == http::verb::options) return preflight(conn, req, r, "GET, HEAD, POST, OPTIONS");
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        respond(conn, req, HttpResponse::text(405, "method not allowed"), r);
        return;
    }

    HttpHandler handler;
    StreamHandler stream_handler;
    {
        std::lock_guard lock(routes_mutex);
        if (auto it = gets.find(r.path); it != gets.end()) handler = it->second;
        if (auto it = streams.find(r.path); it != streams.end()) stream_handler = it->second;
    }
    if (handler) {
        // Each request runs on a thread of its own, so a slow handler never
        // holds up the connections served by the I/O thread.
        auto shared_req = std::make_shared<StringRequest>(std::move(req));
        std::thread([this, conn, shared_req, r, handler] {
            pthread_setname_np(pthread_self(), "HttpRequest");
            HttpResponse res;
            try {
                res = handler(r);
            } catch (const std::exception& e) {
                logf("[socket] WARNING: handler for {} failed: {}", r.path, e.what());
                // The client receives a 500 JSON body containing the exception text.
                res = HttpResponse::json(500, Json{{"ok", false}, {"error", e.what()}});
            }
            // The reply is posted back because respond and HttpConn may only be used on the I/O
            // thread.
            post([this, conn, shared_req, r, res = std::move(res)]() mutable {
                respond(conn, *shared_req, std::move(res), r);
            });
        }).detach();
        return;
    }
    if (stream_handler) {
        // A stream keeps a thread of its own for its whole life.
        auto extra = cors_headers(r);
        // The released socket moves into the thread, which closes it when the handler returns; the
        // HttpConn is not read again.
        std::thread([socket = conn->release(), r, stream_handler, extra]() mutable {
            pthread_setname_np(pthread_self(), "HttpStream");
            beast::error_code ec;
            // Turns off the socket's user-level non-blocking mode so asio::write waits until all
            // bytes are written.
            socket.non_blocking(false, ec);
            SocketStreamWriter writer(socket, extra);
            try {
                stream_handler(r, writer);
            } catch (const std::exception& e) {
                logf("[socket] WARNING: stream {} failed: {}", r.path, e.what());
            }
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }).detach();
        return;
    }

    // resolve_static decides whether the path maps to a file. The whole file is read into memory
    // and served with a content type chosen from its name.
    if (auto file = resolve_static(options.static_dir, r.path)) {
        std::ifstream in(*file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        respond(conn, req, HttpResponse::text(200, ss.str(), content_type_for(*file)), r);
        return;
    }

    // Not found.
    const bool api = r.path.rfind("/api/", 0) == 0 || r.path.rfind("/socket.io/", 0) == 0;
    if (api) {
        respond(conn, req, HttpResponse::json(404, Json{{"ok", false}, {"error", "not found"}}), r);
        return;
    }
    // In SPA mode, any other unknown path is served index.html so client-side routing can handle
    // it.
    if (options.spa_fallback && !options.static_dir.empty()) {
        if (auto index = resolve_static(options.static_dir, "/index.html")) {
            std::ifstream in(*index, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            respond(conn, req, HttpResponse::text(200, ss.str(), content_type_for(*index)), r);
            return;
        }
    }
    respond(conn, req, HttpResponse::text(404, "Not Found"), r);
}

// ---- Engine.IO ---------------------------------------------------------------

std::shared_ptr<EngineSession> ServerImpl::new_session(bool ws) {
    // Registers the session under a random sid and starts its ping cycle at once. In Socket.IO
    // mode, a session that joins no namespace within connect_timeout_ms is closed.
    auto s = std::make_shared<EngineSession>(io, random_id(), ws);
    sessions[s->sid] = s;
    schedule_ping(s);
    if (options.mode == EngineMode::SocketIo) {
        s->connect_timer.expires_after(std::chrono::milliseconds(options.engine.connect_timeout_ms));
        s->connect_timer.async_wait([this, w = std::weak_ptr<EngineSession>(s)](beast::error_code ec) {
            auto s = w.lock();
            if (ec || !s || s->closed) return;
            // Any successful namespace Connect cancels this timer, so the emptiness check guards
            // only the race with a late callback.
            if (s->sockets.empty()) close_session(s, "connect timeout");
        });
    }
    return s;
}

// A session opened over WebSocket offers no upgrades, while a polling session offers "websocket".
// The payload follows the "0" prefix on polling, or becomes an Open packet on WebSocket.
static std::string open_payload(const EngineSession& s, const EngineOptions& o) {
    Json j{{"sid", s.sid},
           {"upgrades", s.websocket ? Json::array() : Json::array({"websocket"})},
           {"pingInterval", o.ping_interval_ms},
           {"pingTimeout", o.ping_timeout_ms},
           {"maxPayload", o.max_payload}};
    return wire_json(j);
}

// Serves the polling transport. A GET without sid performs the handshake, a GET with sid is the
// long-poll, and a POST with sid carries client packets. Checks run in this order: origin,
// protocol version, transport, then session, each failing with its Engine.IO error code.
void ServerImpl::engine_http(const std::shared_ptr<HttpConn>& conn, StringRequest req, const HttpRequest& r) {
    const auto fail = [&](int status, const Json& body) { respond(conn, req, HttpResponse::json(status, body), r); };

    if (req.method() == http::verb::options) return preflight(conn, req, r, "GET, POST, OPTIONS");
    if (!origin_allowed(options, r.header("origin"), r.header("host"))) {
        logf("[socket] refusing connection from origin {}", r.header("origin"));
        fail(403, engine_error(4, "Forbidden"));
        return;
    }
    if (r.query_param("EIO") != "4") return fail(400, engine_error(5, "Unsupported protocol version"));
    const auto transport = r.query_param("transport");
    if (transport != "polling" && transport != "websocket") return fail(400, engine_error(0, "Transport unknown"));
    // transport=websocket without an Upgrade header is refused, because plain HTTP serves only the
    // polling transport.
    if (transport != "polling") return fail(400, engine_error(3, "Bad request"));

    const auto sid = r.query_param("sid");
    if (!sid) {
        if (req.method() != http::verb::get) return fail(400, engine_error(2, "Bad handshake method"));
        auto s = new_session(false);
        // The "0" prefix marks the Engine.IO open packet.
        HttpResponse res = HttpResponse::text(200, "0" + open_payload(*s, options.engine), "text/plain; charset=UTF-8");
        respond(conn, req, std::move(res), r);
        return;
    }
    auto it = sessions.find(*sid);
    if (it == sessions.end()) return fail(400, engine_error(1, "Session ID unknown"));
    auto s = it->second;
    // Once a session has upgraded, it no longer accepts polling requests.
    if (s->websocket) return fail(400, engine_error(3, "Bad request"));

    if (req.method() == http::verb::get) {
        if (s->pending_get) {
            fail(400, engine_error(3, "Bad request"));
            close_session(s, "overlapping poll");
            return;
        }
        if (s->probed && s->outbound.empty()) {
            // Mid-upgrade: end this poll at once so the client can switch over.
            respond(conn, req, HttpResponse::text(200, "6", "text/plain; charset=UTF-8"), r);
            return;
        }
        // The connection stays parked until flush, the ping timer, an upgrade probe or
        // close_session answers it.
        s->pending_get = conn;
        s->pending_req = std::move(req);
        s->pending_info = r;
        conn->park();
        // Answers at once if packets are already waiting.
        flush(s);
        return;
    }
    if (req.method() == http::verb::post) {
        // Checked again here because the parser's limit is about four times larger, so bodies
        // between max_payload and that limit arrive intact.
        if (req.body().size() > options.engine.max_payload) {
            req.keep_alive(false);
            respond(conn, req, HttpResponse::text(413, "payload too large"), r);
            close_session(s, "payload too large");
            return;
        }
        auto packets = eio_decode_polling(req.body());
        if (!packets) {
            fail(400, engine_error(3, "Bad request"));
            close_session(s, "parse error");
            return;
        }
        // The POST is acknowledged before its packets run, so replies to them go out on a poll and
        // never in this response.
        respond(conn, req, HttpResponse::text(200, "ok", "text/html"), r);
        for (auto& p : *packets) {
            // Stops processing once a packet has closed the session.
            if (s->closed) break;
            on_packet(s, std::move(p));
        }
        return;
    }
    fail(400, engine_error(2, "Bad handshake method"));
}

// Without a sid, opens a new session directly over WebSocket; with a sid, the socket becomes the
// probe for an existing polling session. Error replies close the connection because the upgrade
// was not accepted.
void ServerImpl::engine_upgrade(const std::shared_ptr<HttpConn>& conn, StringRequest req, const HttpRequest& r) {
    const auto fail = [&](int status, const Json& body) {
        req.keep_alive(false);
        respond(conn, req, HttpResponse::json(status, body), r);
    };
    if (!origin_allowed(options, r.header("origin"), r.header("host"))) {
        logf("[socket] refusing connection from origin {}", r.header("origin"));
        return fail(403, engine_error(4, "Forbidden"));
    }
    if (r.query_param("EIO") != "4") return fail(400, engine_error(5, "Unsupported protocol version"));
    const auto transport = r.query_param("transport");
    if (transport != "websocket") return fail(400, engine_error(0, "Transport unknown"));

    std::shared_ptr<EngineSession> existing;
    if (const auto sid = r.query_param("sid")) {
        auto it = sessions.find(*sid);
        if (it == sessions.end()) return fail(400, engine_error(1, "Session ID unknown"));
        existing = it->second;
        // Allows only one probe at a time, and none for a session that has already upgraded.
        if (existing->websocket || existing->probe) return fail(400, engine_error(3, "Bad request"));
    }
    // From here on the HTTP connection is gone and the socket belongs to the WsConn.
    auto ws = std::make_shared<WsConn>(conn->release(), *this);
    std::weak_ptr<EngineSession> weak_existing = existing;
    const bool upgrade = existing != nullptr;
    // Runs only after a successful handshake. The session is checked again at that point, because
    // it may have closed or gained another probe in the meantime.
    ws->accept(std::move(req), [this, weak_existing, upgrade](std::shared_ptr<WsConn> ws) {
        if (upgrade) {
            auto s = weak_existing.lock();
            if (!s || s->closed || s->websocket || s->probe) {
                ws->close();
                return;
            }
            s->probe = ws;
            ws->session = s;
            return;
        }
        auto s = new_session(true);
        s->ws = ws;
        ws->session = s;
        // A new WebSocket session is announced by an Open packet as its first frame.
        ws->queue(EioPacket{EioType::Open, open_payload(*s, options.engine), false});
    });
}

// Every ping_interval_ms a Ping is sent and a pong deadline of ping_timeout_ms starts; a Pong
// cancels the deadline and on_packet reschedules the ping. For example, with 25000 and 20000, a
// silent client is closed about 45 seconds after its last pong.
void ServerImpl::schedule_ping(const std::shared_ptr<EngineSession>& s) {
    s->ping_timer.expires_after(std::chrono::milliseconds(options.engine.ping_interval_ms));
    s->ping_timer.async_wait([this, w = std::weak_ptr<EngineSession>(s)](beast::error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->closed) return;
        // On polling, this Ping answers a parked GET through flush.
        send(s, EioPacket{EioType::Ping, "", false});
        s->pong_timer.expires_after(std::chrono::milliseconds(options.engine.ping_timeout_ms));
        s->pong_timer.async_wait([this, w](beast::error_code ec) {
            auto s = w.lock();
            if (ec || !s || s->closed) return;
            close_session(s, "ping timeout");
        });
    });
}

// The single enqueue point for both transports, enforcing max_queued_packets: a client whose queue
// has reached the limit is closed rather than allowed to grow memory. On WebSocket the count is
// the WsConn's pending writes; on polling it is the undelivered outbound deque.
void ServerImpl::send(const std::shared_ptr<EngineSession>& s, EioPacket p) {
    if (s->closed) return;
    const size_t queued = s->websocket ? (s->ws ? s->ws->queued() : 0) : s->outbound.size();
    if (queued >= options.engine.max_queued_packets) {
        logf("[socket] client {} is not keeping up ({} packets queued); disconnecting", s->sid, queued);
        close_session(s, "outbound queue full");
        return;
    }
    if (s->websocket) {
        if (s->ws) s->ws->queue(std::move(p));
    } else {
        s->outbound.push_back(std::move(p));
        flush(s);
    }
}

// Answers the parked GET with every queued packet in one payload. Without a parked GET or queued
// packets it does nothing, and the packets wait for the next poll. It applies to polling sessions
// only.
void ServerImpl::flush(const std::shared_ptr<EngineSession>& s) {
    if (s->websocket || !s->pending_get || s->outbound.empty()) return;
    std::vector<EioPacket> batch(std::make_move_iterator(s->outbound.begin()),
                                 std::make_move_iterator(s->outbound.end()));
    s->outbound.clear();
    auto conn = std::move(s->pending_get);
    s->pending_get.reset();
    respond(conn, s->pending_req, HttpResponse::text(200, eio_polling_payload(batch), "text/plain; charset=UTF-8"),
            s->pending_info);
}

// Tears a session down once: timers, the parked poll, both transports, namespace memberships and
// the sessions entry. Callers may keep using s afterwards, because closed makes every later send
// do nothing.
void ServerImpl::close_session(const std::shared_ptr<EngineSession>& s, const std::string& reason) {
    if (s->closed) return;
    s->closed = true;
    s->ping_timer.cancel();
    s->pong_timer.cancel();
    s->connect_timer.cancel();
    if (s->pending_get) {
        // A client's own close gets a noop so its poll ends cleanly.
        const char* packet = reason == "client close" ? "6" : "1";
        auto conn = std::move(s->pending_get);
        s->pending_get.reset();
        respond(conn, s->pending_req, HttpResponse::text(200, packet, "text/plain; charset=UTF-8"), s->pending_info);
    }
    if (s->ws) {
        // A stalled client is dropped at once, while others get the WebSocket close handshake.
        if (reason == "outbound queue full")
            s->ws->close();
        else
            s->ws->close_gracefully();
    }
    if (s->probe) s->probe->close();
    for (auto& [nsp, sock] : s->sockets) {
        // Clearing connected tells Socket handles held by handler threads that their emits no
        // longer go anywhere.
        sock->connected = false;
        if (auto* ns = find_namespace(nsp)) ns->remove(sock->id);
    }
    s->sockets.clear();
    // The caller's s may now be the last owning reference, since timers hold only weak pointers.
    sessions.erase(s->sid);
}

// A failed probe only cancels the upgrade, and the session carries on polling. Losing the active
// WebSocket closes the session, and a socket that is neither probe nor ws is ignored.
void ServerImpl::on_ws_closed(const std::shared_ptr<WsConn>& ws) {
    auto s = ws->session.lock();
    if (!s) return;
    if (s->probe == ws) {
        s->probe.reset();
        s->probed = false;
        return;
    }
    if (s->ws == ws) close_session(s, "transport close");
}

// For the probe, "2probe" is answered with a Pong carrying "probe" and ends any parked poll with a
// noop. "5" then switches the session to the WebSocket and moves leftover polling packets onto it
// in order. Any other probe frame is ignored.
void ServerImpl::on_ws_frame(const std::shared_ptr<WsConn>& ws, std::string data, bool binary) {
    auto s = ws->session.lock();
    if (!s || s->closed) return;
    if (s->probe == ws) {
        if (!binary && data == "2probe") {
            ws->queue(EioPacket{EioType::Pong, "probe", false});
            s->probed = true;
            if (s->pending_get) {
                auto conn = std::move(s->pending_get);
                s->pending_get.reset();
                respond(conn, s->pending_req, HttpResponse::text(200, "6", "text/plain; charset=UTF-8"),
                        s->pending_info);
            }
        } else if (!binary && data == "5") {
            s->websocket = true;
            s->ws = std::move(s->probe);
            s->probe.reset();
            // Moves the queued polling packets onto the WebSocket so nothing sent before the
            // switch is lost.
            for (auto& p : s->outbound) s->ws->queue(std::move(p));
            s->outbound.clear();
        }
        return;
    }
    // Frames from a socket that is no longer the session's transport are dropped.
    if (s->ws != ws) return;
    if (binary) {
        // A binary frame is always taken as an Engine.IO message carrying raw data; no type prefix
        // is decoded.
        on_packet(s, EioPacket{EioType::Message, std::move(data), true});
        return;
    }
    auto p = eio_decode_text(data);
    if (!p) {
        close_session(s, "parse error");
        return;
    }
    on_packet(s, std::move(*p));
}

// A Pong restarts the ping cycle, and a Ping from the client is echoed back as a Pong with the
// same data. A Message is returned unchanged in EngineEcho mode and goes to Socket.IO otherwise.
// Open, Upgrade and Noop need no action here.
void ServerImpl::on_packet(const std::shared_ptr<EngineSession>& s, EioPacket p) {
    switch (p.type) {
    case EioType::Pong:
        s->pong_timer.cancel();
        schedule_ping(s);
        return;
    case EioType::Ping:
        send(s, EioPacket{EioType::Pong, p.data, false});
        return;
    case EioType::Close:
        close_session(s, "client close");
        return;
    case EioType::Message:
        if (options.mode == EngineMode::EngineEcho)
            send(s, std::move(p));
        else
            sio_message(s, std::move(p));
        return;
    case EioType::Open:
    case EioType::Upgrade:
    case EioType::Noop:
        return;
    }
}

// ---- Socket.IO ----------------------------------------------------------------

void ServerImpl::enqueue_encoded(const std::shared_ptr<EngineSession>& s, const SioEncoded& enc, ServerImpl& srv) {
    // An encoded Socket.IO packet becomes one text message followed by its binary attachments as
    // separate binary messages, in order. Each one passes through send and its queue limit, so a
    // full queue can close the session partway through.
    srv.send(s, EioPacket{EioType::Message, enc.text, false});
    for (const auto& a : enc.attachments) srv.send(s, EioPacket{EioType::Message, a, true});
}

void ServerImpl::sio_send(const std::shared_ptr<EngineSession>& s, const SioPacket& p) {
    enqueue_encoded(s, sio_encode(p), *this);
}

// Reassembles binary packets: a text packet announcing N attachments is held in partial, the next
// N binary messages fill it, and then it is dispatched. For example, with 2 attachments the order
// text, binary, binary dispatches on the second binary. A binary message with nothing pending, or
// a text message while one is pending, closes the session.
void ServerImpl::sio_message(const std::shared_ptr<EngineSession>& s, EioPacket p) {
    if (p.binary) {
        if (!s->partial) {
            close_session(s, "parse error");
            return;
        }
        s->partial_buffers.push_back(std::move(p.data));
        if (s->partial_buffers.size() < s->partial->attachments) return;
        SioPacket full = std::move(*s->partial);
        s->partial.reset();
        // sio_attach puts the buffers into the packet; a false result means they do not fit what
        // the packet announced.
        const bool ok = sio_attach(full, s->partial_buffers);
        s->partial_buffers.clear();
        if (!ok) {
            close_session(s, "parse error");
            return;
        }
        sio_dispatch(s, std::move(full));
        return;
    }
    if (s->partial) {
        close_session(s, "parse error");
        return;
    }
    auto packet = sio_decode(p.data);
    if (!packet) {
        close_session(s, "parse error");
        return;
    }
    if (packet->attachments > 0) {
        s->partial = std::move(*packet);
        return;
    }
    sio_dispatch(s, std::move(*packet));
}

// Connect creates a SocketState with a fresh random id, replacing any earlier socket this session
// had on the same namespace. The client gets its id before the connect handler starts on its own
// thread.
void ServerImpl::sio_dispatch(const std::shared_ptr<EngineSession>& s, SioPacket p) {
    switch (p.type) {
    case SioType::Connect: {
        NamespaceImpl* ns = find_namespace(p.nsp);
        if (!ns) {
            SioPacket err;
            err.type = SioType::ConnectError;
            err.nsp = p.nsp;
            err.data = Json{{"message", "Invalid namespace"}};
            sio_send(s, err);
            return;
        }
        if (auto old = s->sockets.find(p.nsp); old != s->sockets.end()) {
            old->second->connected = false;
            ns->remove(old->second->id);
        }
        auto sock = std::make_shared<SocketState>();
        sock->server = this;
        sock->id = random_id();
        sock->nsp = p.nsp;
        if (p.data) sock->auth = *p.data;
        sock->session = s;
        s->sockets[p.nsp] = sock;
        ns->add(sock);
        // Any successful namespace Connect satisfies the connect timeout.
        s->connect_timer.cancel();
        SioPacket ok;
        ok.type = SioType::Connect;
        ok.nsp = p.nsp;
        ok.data = Json{{"sid", sock->id}};
        // The reply is queued before the handler thread starts, and the handler's emits are posted
        // after it, so the client learns its sid first.
        sio_send(s, ok);
        if (auto handler = ns->connect_handler()) {
            std::thread([handler, sock] {
                pthread_setname_np(pthread_self(), "SioConnect");
                try {
                    handler(Socket(sock));
                } catch (const std::exception& e) {
                    logf("[socket] WARNING: connect handler failed: {}", e.what());
                }
            }).detach();
        }
        return;
    }
    // A Disconnect from the client calls no handler; it only clears the socket's connected flag
    // and membership.
    case SioType::Disconnect: {
        auto it = s->sockets.find(p.nsp);
        if (it == s->sockets.end()) return;
        it->second->connected = false;
        if (auto* ns = find_namespace(p.nsp)) ns->remove(it->second->id);
        s->sockets.erase(it);
        return;
    }
    case SioType::Event:
    case SioType::BinaryEvent: {
        auto it = s->sockets.find(p.nsp);
        if (it == s->sockets.end()) return;
        auto sock = it->second;
        NamespaceImpl* ns = find_namespace(p.nsp);
        if (!ns) return;
        // The first element of the data array is the event name, and the remaining elements become
        // the handler's arguments.
        const std::string event = (*p.data)[0].get<std::string>();
        auto handler = ns->event_handler(event);
        if (!handler) return;
        Json args = Json::array();
        for (size_t i = 1; i < p.data->size(); ++i) args.push_back(std::move((*p.data)[i]));
        std::thread([this, handler = std::move(*handler), sock, args = std::move(args), id = p.id, event]() mutable {
            pthread_setname_np(pthread_self(), "SioEvent");
            std::optional<Json> result;
            try {
                result = handler(Socket(sock), std::move(args));
            } catch (const std::exception& e) {
                logf("[socket] WARNING: handler for {} failed: {}", event, e.what());
                // A handler that throws sends no ack, even if the client asked for one.
                return;
            }
            // No id means the client asked for no acknowledgement.
            if (!id) return;
            SioPacket ack;
            ack.type = SioType::Ack;
            ack.nsp = sock->nsp;
            ack.id = id;
            // Only an array result becomes the ack arguments; any other result, or none, acks with
            // [].
            ack.data = result && result->is_array() ? std::move(*result) : Json::array();
            auto enc = std::make_shared<SioEncoded>(sio_encode(ack));
            // The ack is dropped if the socket disconnected while the handler ran.
            post([this, sock, enc] {
                auto s = sock->session.lock();
                if (s && sock->connected) enqueue_encoded(s, *enc, *this);
            });
        }).detach();
        return;
    }
    case SioType::Ack:
    case SioType::BinaryAck:
        return;  // the server never asks for acks
    case SioType::ConnectError:
        // Clients are not expected to send ConnectError, so receiving one ends the session as a
        // protocol error.
        close_session(s, "parse error");
        return;
    }
}

// ---- Public API ---------------------------------------------------------------

const std::string& Socket::id() const { return s_->id; }
const Json& Socket::auth() const { return s_->auth; }
// A Socket without state reports not connected.
bool Socket::connected() const { return s_ && s_->connected; }

// Encodes on the calling thread and posts only the enqueue, which is skipped if the socket
// disconnected before the post runs. Emits made from one thread are queued in call order.
void Socket::emit(const std::string& event, Json args) const {
    if (!s_) return;
    Json data = Json::array({event});
    for (auto& a : args) data.push_back(std::move(a));
    SioPacket p;
    p.type = SioType::Event;
    p.nsp = s_->nsp;
    p.data = std::move(data);
    auto enc = std::make_shared<SioEncoded>(sio_encode(p));
    auto state = s_;
    state->server->post([state, enc] {
        auto s = state->session.lock();
        if (s && state->connected) ServerImpl::enqueue_encoded(s, *enc, *state->server);
    });
}

// Queues the Disconnect packet while the session is still open, then marks the socket gone. The
// Engine.IO session and its other namespaces stay connected.
void Socket::disconnect() const {
    if (!s_) return;
    auto state = s_;
    state->server->post([state] {
        auto s = state->session.lock();
        if (!s || !state->connected) return;
        SioPacket p;
        p.type = SioType::Disconnect;
        p.nsp = state->nsp;
        state->server->sio_send(s, p);
        state->connected = false;
        if (auto* ns = state->server->find_namespace(state->nsp)) ns->remove(state->id);
        s->sockets.erase(state->nsp);
    });
}

// Closes the whole Engine.IO session, which disconnects every namespace it joined.
void Socket::close_connection() const {
    if (!s_) return;
    auto state = s_;
    state->server->post([state] {
        if (auto s = state->session.lock()) state->server->close_session(s, "server close");
    });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<ServerImpl>(std::move(options))) {}
// Destroying impl_ runs ~ServerImpl, which stops the I/O thread.
Server::~Server() = default;

// Routes may be added while the server runs; the next request to the path uses them.
void Server::get(const std::string& path, HttpHandler handler) {
    std::lock_guard lock(impl_->routes_mutex);
    impl_->gets[path] = std::move(handler);
}

void Server::stream(const std::string& path, StreamHandler handler) {
    std::lock_guard lock(impl_->routes_mutex);
    impl_->streams[path] = std::move(handler);
}

// Creates the namespace on first use and returns the same one on later calls; the reference stays
// valid for the server's life.
Namespace& Server::of(const std::string& nsp) {
    std::lock_guard lock(impl_->routes_mutex);
    auto& slot = impl_->namespaces[nsp];
    if (!slot) slot = std::make_unique<NamespaceImpl>(*impl_, nsp);
    return *slot;
}

void Server::start() { impl_->start(); }
// Reads the bound port, so with port 0 it reports the port the system chose; only meaningful after
// start().
uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }
void Server::stop() { impl_->stop(); }

}  // namespace nimbrel::net
