#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::net {

using Json = nlohmann::ordered_json;

// ---- Engine.IO v4 packets ---------------------------------------------------

enum class EioType : char { Open = '0', Close = '1', Ping = '2', Pong = '3', Message = '4', Upgrade = '5', Noop = '6' };

struct EioPacket {
    EioType type = EioType::Message;
    std::string data;     // text, or raw bytes when binary
    bool binary = false;  // only for messages
};

// One packet as a WebSocket frame payload (binary messages go out as is).
std::string eio_ws_text(const EioPacket& p);
// Polling payload: packets joined by the record separator, binary as "b" + base64.
std::string eio_polling_payload(const std::vector<EioPacket>& packets);
// Decodes a polling request body; nothing on a malformed packet.
std::optional<std::vector<EioPacket>> eio_decode_polling(std::string_view body);
// Decodes one text WebSocket frame; nothing when malformed.
std::optional<EioPacket> eio_decode_text(std::string_view text);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// ---- Socket.IO v5 packets ---------------------------------------------------

enum class SioType : int { Connect = 0, Disconnect = 1, Event = 2, Ack = 3, ConnectError = 4, BinaryEvent = 5, BinaryAck = 6 };

struct SioPacket {
    SioType type = SioType::Event;
    std::string nsp = "/";
    std::optional<long long> id;
    std::optional<Json> data;  // binary attachments appear as JSON binary values
    size_t attachments = 0;    // while decoding: attachments still expected
};

// Text packet plus binary attachments; binary values inside `data` are lifted
// out as attachments and the type becomes BINARY_* when there are any.
struct SioEncoded {
    std::string text;
    std::vector<std::string> attachments;
};
SioEncoded sio_encode(const SioPacket& p);

// Decodes the text part. Placeholders stay in `data` until the attachments
// arrive (see sio_attach). Nothing when the packet is malformed.
std::optional<SioPacket> sio_decode(std::string_view text);
// Replaces placeholders with the received buffers; false when they do not fit.
bool sio_attach(SioPacket& p, const std::vector<std::string>& buffers);

// JSON text as browsers' JSON.stringify writes it (compact, UTF-8).
std::string wire_json(const Json& value);

}  // namespace nimbrel::net
