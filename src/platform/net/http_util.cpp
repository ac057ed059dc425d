// HTTP helpers that need no networking: paths, content types, origins, MJPEG.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "platform/net/server.h"

namespace nimbrel::net {

namespace fs = std::filesystem;

// A missing header and an empty header both give an empty string.
std::string HttpRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Splits the query on '&' and compares the raw, undecoded key; the first match wins and its value
// is percent-decoded with '+' read as a space, so for "a=1&b=x+y%21", b gives "x y!". A key
// without '=', or a value with a bad escape, gives an empty string.
std::optional<std::string> HttpRequest::query_param(const std::string& name) const {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view part(query.data() + start, end - start);
        const size_t eq = part.find('=');
        const std::string_view key = part.substr(0, eq);
        if (key == name) {
            auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
            return v ? *v : std::string();
        }
        start = end + 1;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::json(int status, const Json& body) {
    HttpResponse r;
    r.status = status;
    r.content_type = "application/json";
    r.body = wire_json(body);
    return r;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
    HttpResponse r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

// Each '%' needs two hex digits after it: "%41" gives "A", while "%4" or "%zz" gives nothing.
// Decoded bytes may be any value, NUL included.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Builds a relative path from the URL segments, dropping empty and "." segments and rejecting
// "..", backslashes and colons; "//a/./b.js" becomes a/b.js. The root is then made canonical, and
// the candidate has symbolic links resolved, before the containment check below.
std::optional<fs::path> resolve_static(const fs::path& root, std::string_view url_path) {
    // An empty root, or a NUL anywhere in the path, gives nothing.
    if (root.empty() || url_path.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path rel;
    size_t start = 0;
    while (start <= url_path.size()) {
        size_t end = url_path.find('/', start);
        if (end == std::string_view::npos) end = url_path.size();
        const std::string_view seg = url_path.substr(start, end - start);
        if (seg == "..") return std::nullopt;
        if (seg.find('\\') != std::string_view::npos || seg.find(':') != std::string_view::npos) return std::nullopt;
        if (!seg.empty() && seg != ".") rel /= std::string(seg);
        start = end + 1;
    }
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    const fs::path candidate = fs::weakly_canonical(base / rel, ec);
    if (ec) return std::nullopt;
    // Symbolic links must not lead out of the folder.
    const auto mismatch = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
    if (mismatch.first != base.end()) return std::nullopt;
    // Directories and missing files give nothing.
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate;
}

// The extension is lowercased first, so ".PNG" matches ".png"; files with no extension or an
// unknown one are served as application/octet-stream.
std::string content_type_for(const fs::path& file) {
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".py", "text/x-python; charset=utf-8"},
    };
    for (const auto& [e, type] : table)
        if (ext == e) return type;
    return "application/octet-stream";
}

bool origin_allowed(const ServerOptions& options, const std::string& origin, const std::string& host_header) {
    if (options.allow_any_origin) return true;
    if (origin.empty()) return true;  // not a browser's cross-origin request
    std::string lower = origin;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string host = host_header;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!host.empty() && (lower == "http://" + host || lower == "https://" + host)) return true;
    return std::find(options.allowed_origins.begin(), options.allowed_origins.end(), origin) !=
           options.allowed_origins.end();
}

std::string mjpeg_part(std::string_view jpeg) {
    // Each frame is one multipart part with the boundary "frame", followed by its own JPEG header.
    std::string part = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
    part.append(jpeg);
    part += "\r\n";
    return part;
}

// The next deadline is set one period after waking, before the frame is fetched and written, so a
// period of 0.1 allows at most ten frames a second. An empty frame is skipped but still uses up
// its slot. The function returns only when a write fails.
void serve_mjpeg(StreamWriter& out, double period_s, const std::function<std::string()>& source) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(period_s));
    auto next = clock::now();
    for (;;) {
        if (clock::now() < next) std::this_thread::sleep_until(next);
        next = clock::now() + period;
        const std::string jpeg = source();
        if (jpeg.empty()) continue;
        if (!out.write(mjpeg_part(jpeg))) return;
    }
}

void Namespace::on_payload(const std::string& event, std::function<std::optional<Json>(const Json& payload)> handler) {
    on(event, [handler = std::move(handler)](const Socket&, Json args) -> std::optional<Json> {
        // The handler receives the first argument, or null when the event has no arguments.
        const Json payload = args.is_array() && !args.empty() ? args[0] : Json();
        auto ack = handler(payload);
        if (!ack) return std::nullopt;
        // Acks carry a list of arguments, so the handler's result is wrapped as that list's only
        // element; a handler that returns nothing sends no ack.
        return Json::array({std::move(*ack)});
    });
}

// The payload is sent as the event's single argument.
void Namespace::emit(const std::string& event, const Json& payload) { emit_args(event, Json::array({payload})); }

}  // namespace nimbrel::net
