/*
 * Encodes and decodes Engine.IO v4 and Socket.IO v5 packets. The Engine.IO layer frames each
 * packet as a type character plus its data, joins several packets with the record separator for
 * long polling, and sends binary data there as "b" plus base64. The Socket.IO layer writes type,
 * attachment count, namespace, ack id and JSON data in that order. Encoding lifts binary values
 * inside the data out into separate attachments; decoding leaves placeholders in place until
 * sio_attach puts the received buffers back. Decoders report malformed input by returning nothing
 * instead of throwing.
 */
#include "platform/net/codec.h"

#include <cctype>

namespace nimbrel::net {

namespace {

// The ASCII record separator, which Engine.IO v4 places between packets in a polling payload.
constexpr char kSeparator = '\x1e';

// Only the seven EioType characters, '0' through '6', are valid.
bool valid_eio_type(char c) { return c >= '0' && c <= '6'; }

}  // namespace

// Standard alphabet with padding, turning each three bytes into four characters; one leftover byte
// gives two characters plus "==" (so "M" becomes "TQ=="), and two leftover bytes give three
// characters plus "=".
std::string base64_encode(std::string_view in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // i + 2 < size guarantees a full three-byte group; any remainder is handled below.
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Accepts the standard and URL-safe alphabets, and padding is optional because it is stripped
// first; leftover bits under eight are dropped, so "TQ" decodes to "M".
std::optional<std::string> base64_decode(std::string_view in) {
    const auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    // Four characters hold three bytes, so a remainder of one character can never come from
    // encoding.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = val(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Text packets are the type character plus the data, so a Message "hi" is sent as "4hi"; binary
// data is sent as it is, with no type character.
std::string eio_ws_text(const EioPacket& p) {
    if (p.binary) return p.data;
    std::string out(1, static_cast<char>(p.type));
    out += p.data;
    return out;
}

// A text Message "a" followed by the binary bytes "M" produces "4a", then the separator, then
// "bTQ==".
std::string eio_polling_payload(const std::vector<EioPacket>& packets) {
    std::string out;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i) out.push_back(kSeparator);
        if (packets[i].binary) {
            out.push_back('b');
            out += base64_encode(packets[i].data);
        } else {
            out.push_back(static_cast<char>(packets[i].type));
            out += packets[i].data;
        }
    }
    return out;
}

// The first character is the type and the rest is data, so "2" alone is a Ping with empty data.
std::optional<EioPacket> eio_decode_text(std::string_view text) {
    if (text.empty() || !valid_eio_type(text[0])) return std::nullopt;
    return EioPacket{static_cast<EioType>(text[0]), std::string(text.substr(1)), false};
}

std::optional<std::vector<EioPacket>> eio_decode_polling(std::string_view body) {
    std::vector<EioPacket> out;
    size_t start = 0;
    // The loop runs while start <= size, so an empty body, or a trailing separator, yields one
    // empty part; eio_decode_text rejects it and the whole body fails.
    while (start <= body.size()) {
        size_t end = body.find(kSeparator, start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view part = body.substr(start, end - start);
        // Binary parts are always treated as messages.
        if (!part.empty() && part[0] == 'b') {
            auto bytes = base64_decode(part.substr(1));
            if (!bytes) return std::nullopt;
            out.push_back(EioPacket{EioType::Message, std::move(*bytes), true});
        } else {
            auto p = eio_decode_text(part);
            if (!p) return std::nullopt;
            out.push_back(std::move(*p));
        }
        start = end + 1;
    }
    return out;
}

std::string wire_json(const Json& value) {
    // A compact dump that leaves non-ASCII characters unescaped; invalid UTF-8 is replaced with
    // U+FFFD instead of making the dump throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Works depth first, swapping each binary value for {"_placeholder": true, "num": n}, where n
// counts the buffers found so far, in order.
void lift_binaries(Json& v, std::vector<std::string>& out) {
    if (v.is_binary()) {
        const auto& bin = v.get_binary();
        out.emplace_back(bin.begin(), bin.end());
        v = Json{{"_placeholder", true}, {"num", out.size() - 1}};
    } else if (v.is_array()) {
        for (auto& item : v) lift_binaries(item, out);
    } else if (v.is_object()) {
        for (auto& [key, item] : v.items()) lift_binaries(item, out);
    }
}

// Reverses lift_binaries. A placeholder needs an unsigned num below the buffer count; non-negative
// JSON integers parse as unsigned in nlohmann, so "num": 0 matches. Any bad placeholder fails the
// whole packet.
bool fill_placeholders(Json& v, const std::vector<std::string>& buffers) {
    if (v.is_object()) {
        auto ph = v.find("_placeholder");
        if (ph != v.end() && ph->is_boolean() && ph->get<bool>()) {
            auto num = v.find("num");
            if (num == v.end() || !num->is_number_unsigned() || num->get<size_t>() >= buffers.size()) return false;
            const std::string& b = buffers[num->get<size_t>()];
            v = Json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
            return true;
        }
        for (auto& [key, item] : v.items())
            if (!fill_placeholders(item, buffers)) return false;
    } else if (v.is_array()) {
        for (auto& item : v)
            if (!fill_placeholders(item, buffers)) return false;
    }
    return true;
}

// Connect may carry an object, Disconnect carries nothing, ConnectError carries an object or text,
// events need an array whose first element is the event name as text, and acks need an array.
bool payload_valid(SioType type, const std::optional<Json>& data) {
    switch (type) {
    case SioType::Connect: return !data || data->is_object();
    case SioType::Disconnect: return !data;
    case SioType::ConnectError: return data && (data->is_object() || data->is_string());
    case SioType::Event:
    case SioType::BinaryEvent: return data && data->is_array() && !data->empty() && (*data)[0].is_string();
    case SioType::Ack:
    case SioType::BinaryAck: return data && data->is_array();
    }
    return false;
}

}  // namespace

SioEncoded sio_encode(const SioPacket& p) {
    SioEncoded enc;
    // The data is copied, so lifting binaries never changes the caller's packet.
    std::optional<Json> data = p.data;
    SioType type = p.type;
    if (data) lift_binaries(*data, enc.attachments);
    if (!enc.attachments.empty()) {
        if (type == SioType::Event) type = SioType::BinaryEvent;
        if (type == SioType::Ack) type = SioType::BinaryAck;
    }
    // An Event on "/chat" with id 12 and data ["x", <binary>] becomes
    // "51-/chat,12[\"x\",{\"_placeholder\":true,\"num\":0}]" with one attachment.
    enc.text = std::to_string(static_cast<int>(type));
    if (type == SioType::BinaryEvent || type == SioType::BinaryAck)
        enc.text += std::to_string(enc.attachments.size()) + "-";
    // The root namespace is left out of the text; any other namespace is followed by a comma.
    if (p.nsp != "/") enc.text += p.nsp + ",";
    if (p.id) enc.text += std::to_string(*p.id);
    if (data) enc.text += wire_json(*data);
    return enc;
}

std::optional<SioPacket> sio_decode(std::string_view s) {
    SioPacket p;
    size_t i = 0;
    if (s.empty() || s[0] < '0' || s[0] > '6') return std::nullopt;
    p.type = static_cast<SioType>(s[0] - '0');
    i = 1;
    if (p.type == SioType::BinaryEvent || p.type == SioType::BinaryAck) {
        const size_t dash = s.find('-', i);
        // A dash directly after the type means the count has no digits.
        if (dash == std::string_view::npos || dash == i) return std::nullopt;
        size_t n = 0;
        for (size_t k = i; k < dash; ++k) {
            // Once n passes 1000, any further digit is refused, which keeps the count small and
            // stops it from overflowing.
            if (!std::isdigit(static_cast<unsigned char>(s[k])) || n > 1000) return std::nullopt;
            n = n * 10 + static_cast<size_t>(s[k] - '0');
        }
        p.attachments = n;
        i = dash + 1;
    }
    // The namespace runs from '/' to the next comma; without a comma, the rest of the packet is
    // taken as the namespace.
    if (i < s.size() && s[i] == '/') {
        const size_t comma = s.find(',', i);
        const size_t end = comma == std::string_view::npos ? s.size() : comma;
        p.nsp = std::string(s.substr(i, end - i));
        i = comma == std::string_view::npos ? s.size() : comma + 1;
    }
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        long long id = 0;
        size_t digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            // At most 15 digits are read, so the id stays well inside long long.
            if (++digits > 15) return std::nullopt;
            id = id * 10 + (s[i] - '0');
            ++i;
        }
        p.id = id;
    }
    if (i < s.size()) {
        // With exceptions off, invalid JSON comes back as a discarded value and is not thrown.
        Json data = Json::parse(s.substr(i), nullptr, false);
        if (data.is_discarded()) return std::nullopt;
        p.data = std::move(data);
    }
    if (!payload_valid(p.type, p.data)) return std::nullopt;
    // An ack id is only meaningful on event and ack packets.
    if (p.id && p.type != SioType::Event && p.type != SioType::BinaryEvent && p.type != SioType::Ack &&
        p.type != SioType::BinaryAck)
        return std::nullopt;
    return p;
}

bool sio_attach(SioPacket& p, const std::vector<std::string>& buffers) {
    // A packet with no data can only accept an empty set of buffers.
    if (!p.data) return buffers.empty();
    return fill_placeholders(*p.data, buffers);
}

}  // namespace nimbrel::net
