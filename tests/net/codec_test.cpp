/*
 * Tests the wire codecs: base64, Engine.IO polling payloads, and Socket.IO packet text with binary
 * attachments. Each test encodes, decodes, or does both, and compares exact wire strings so the
 * format stays byte-compatible. Malformed input must come back as nullopt or false rather than as
 * a partial packet.
 */
#include "platform/net/codec.h"

#include <gtest/gtest.h>

namespace nimbrel::net {
namespace {

TEST(Base64, RoundTripsAllLengths) {
    std::string bytes;
    // Lengths 0 to 299 cover every padding case; i * 37 truncated to char varies the byte values.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
        bytes.push_back(static_cast<char>(i * 37));
    }
    EXPECT_EQ(base64_encode(std::string("\x01\x02\x03\x04")), "AQIDBA==");
    // An illegal character and a one-character input both fail.
    EXPECT_EQ(base64_decode("AQ*D"), std::nullopt);
    EXPECT_EQ(base64_decode("A"), std::nullopt);
}

TEST(EngineCodec, PollingPayloads) {
    const std::vector<EioPacket> packets = {{EioType::Message, "hello", false},
                                            {EioType::Message, std::string("\x01\x02\x03\x04"), true},
                                            {EioType::Ping, "", false}};
    const std::string wire = eio_polling_payload(packets);
    // Packets are joined by the 0x1e separator; text carries its type digit, binary is 'b' plus
    // base64, and an empty ping is just its digit.
    EXPECT_EQ(wire, "4hello\x1e" "bAQIDBA==\x1e" "2");
    auto back = eio_decode_polling(wire);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_TRUE((*back)[1].binary);
    EXPECT_EQ((*back)[1].data, std::string("\x01\x02\x03\x04"));
    // Refused inputs: an empty payload, an unknown type, an empty packet after a trailing
    // separator, bad base64, and a non-digit type.
    for (const char* bad : {"", "9x", "4a\x1e", "b!!", "x"}) EXPECT_EQ(eio_decode_polling(bad), std::nullopt) << bad;
}

// One decode expectation; the fields after valid are checked only when valid is true.
struct SioCase {
    const char* wire;
    bool valid;
    SioType type;
    const char* nsp;
    std::optional<long long> id;
    size_t attachments;
};

TEST(SocketIoCodec, DecodeTable) {
    // Wire order is: type digit, then an attachment count and '-' for binary types, then a
    // namespace ending in a comma, then ack id digits, then JSON. Invalid rows cover a connect
    // with an array, a disconnect with a payload, events without a leading string, a binary event
    // missing its count, an unknown type, and an id too long to accept.
    const SioCase cases[] = {
        {"0", true, SioType::Connect, "/", std::nullopt, 0},
        {"0/admin,", true, SioType::Connect, "/admin", std::nullopt, 0},
        {"0/admin", true, SioType::Connect, "/admin", std::nullopt, 0},
        {"0{\"token\":\"1\"}", true, SioType::Connect, "/", std::nullopt, 0},
        {"1/admin,", true, SioType::Disconnect, "/admin", std::nullopt, 0},
        {"2[\"foo\"]", true, SioType::Event, "/", std::nullopt, 0},
        {"212[\"foo\"]", true, SioType::Event, "/", 12, 0},
        {"2/admin,13[\"bar\",1]", true, SioType::Event, "/admin", 13, 0},
        {"3/admin,13[\"bar\"]", true, SioType::Ack, "/admin", 13, 0},
        {"51-[\"baz\",{\"_placeholder\":true,\"num\":0}]", true, SioType::BinaryEvent, "/", std::nullopt, 1},
        {"61-15[\"bar\",{\"_placeholder\":true,\"num\":0}]", true, SioType::BinaryAck, "/", 15, 1},
        {"0[1]", false, SioType::Connect, "/", std::nullopt, 0},
        {"1{}", false, SioType::Disconnect, "/", std::nullopt, 0},
        {"2{}", false, SioType::Event, "/", std::nullopt, 0},
        {"2[]", false, SioType::Event, "/", std::nullopt, 0},
        {"2[1]", false, SioType::Event, "/", std::nullopt, 0},
        {"2abc[\"x\"]", false, SioType::Event, "/", std::nullopt, 0},
        {"2[\"x\"", false, SioType::Event, "/", std::nullopt, 0},
        {"3{}", false, SioType::Ack, "/", std::nullopt, 0},
        {"5[\"x\"]", false, SioType::BinaryEvent, "/", std::nullopt, 0},
        {"7", false, SioType::Event, "/", std::nullopt, 0},
        {"", false, SioType::Event, "/", std::nullopt, 0},
        {"01[]", false, SioType::Connect, "/", std::nullopt, 0},
        {"21234567890123456[\"x\"]", false, SioType::Event, "/", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto p = sio_decode(c.wire);
        ASSERT_EQ(p.has_value(), c.valid) << c.wire;
        // A refused packet has no fields to compare.
        if (!p) continue;
        EXPECT_EQ(p->type, c.type) << c.wire;
        EXPECT_EQ(p->nsp, c.nsp) << c.wire;
        EXPECT_EQ(p->id, c.id) << c.wire;
        EXPECT_EQ(p->attachments, c.attachments) << c.wire;
    }
}

TEST(SocketIoCodec, BinaryValuesBecomeAttachmentsAndBack) {
    SioPacket p;
    p.type = SioType::Ack;
    p.nsp = "/admin";
    p.id = 1;
    // One binary value sits at the top level and one inside an object; both become placeholders
    // numbered in the order they are met.
    p.data = Json::array({Json::binary({1, 2}), Json{{"inner", Json::binary({3})}}});
    const SioEncoded enc = sio_encode(p);
    // Having attachments turns the Ack into type 6, with the count 2 written before the namespace.
    EXPECT_EQ(enc.text, "62-/admin,1[{\"_placeholder\":true,\"num\":0},{\"inner\":{\"_placeholder\":true,\"num\":1}}]");
    ASSERT_EQ(enc.attachments.size(), 2u);

    auto back = sio_decode(enc.text);
    ASSERT_TRUE(back);
    ASSERT_TRUE(sio_attach(*back, enc.attachments));
    EXPECT_EQ(*back->data, *p.data);
    auto short_of_one = sio_decode(enc.text);
    // Two placeholders but only one buffer, so attaching fails instead of leaving a placeholder in
    // place.
    EXPECT_FALSE(sio_attach(*short_of_one, {enc.attachments[0]}));
}

TEST(SocketIoCodec, EncodesLikeTheReference) {
    SioPacket p;
    p.type = SioType::Event;
    p.data = Json::array({"hey", "Jude"});
    EXPECT_EQ(sio_encode(p).text, "2[\"hey\",\"Jude\"]");
    p.type = SioType::Disconnect;
    p.nsp = "/admin";
    p.data.reset();
    // With no data, only the type and the namespace with its trailing comma are written.
    EXPECT_EQ(sio_encode(p).text, "1/admin,");
    // An invalid UTF-8 byte is written as U+FFFD, whose UTF-8 bytes appear in the expected text.
    EXPECT_EQ(wire_json(Json(std::string("bad \xff utf8"))), "\"bad \xef\xbf\xbd utf8\"");
}

}  // namespace
}  // namespace nimbrel::net
