/*
 * A minimal HTTP/1.1 client over IPv4 loopback for server tests. http_request sends one request
 * with Connection: close, reads until the peer closes, then splits status, headers and body with
 * parse_response. http_read_stream leaves the connection open and reads only until a caller
 * predicate is satisfied. Both open a fresh socket with a 5-second receive timeout, so a silent
 * server ends the read instead of hanging the test.
 */
#include "raw_http.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace nimbrel::testing {

namespace {

int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // After 5 seconds without data recv fails, and both read loops treat that like a close.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

void send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a peer that already closed into an error return instead of a SIGPIPE
        // that would kill the test process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

// Needs at least 12 bytes and the blank line that ends the headers. The status comes from
// characters 9 to 11, so "HTTP/1.1 204 No Content" gives 204.
RawResponse parse_response(const std::string& raw) {
    RawResponse r;
    const size_t head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) throw std::runtime_error("bad response: " + raw.substr(0, 200));
    r.status = std::stoi(raw.substr(9, 3));
    // Skips the status line; header lines run from here to head_end.
    size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        const size_t eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        // Names are lowercased so lookups ignore the server's capitalisation; a repeated header
        // keeps only its last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
        pos = eol + 2;
    }
    // The body is everything after the blank line, with no chunked decoding or length check.
    r.body = raw.substr(head_end + 4);
    return r;
}

RawResponse http_request(uint16_t port, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers, const std::string& body) {
    int fd = connect_loopback(port);
    // Connection: close makes the server end the connection after replying, which is what stops
    // the read loop below.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST always carries a length, even "Content-Length: 0", while other methods carry one only
    // with a body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    send_all(fd, req);
    std::string raw;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Ends on close, error or the receive timeout; whatever arrived is still parsed.
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return parse_response(raw);
}

std::string http_read_stream(uint16_t port, const std::string& target,
                             const std::function<bool(const std::string&)>& enough) {
    int fd = connect_loopback(port);
    // No Connection: close is sent, since the stream is expected to stay open until this side
    // hangs up.
    send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string raw;
    char buf[65536];
    // The predicate is asked before each read, first with an empty string.
    while (!enough(raw)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The raw bytes, headers included, are returned unparsed.
    return raw;
}

}  // namespace nimbrel::testing
