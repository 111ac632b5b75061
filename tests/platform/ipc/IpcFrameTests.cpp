/*
 * Checks the frame codec against literal bytes: frames are encoded, compared with hand-written
 * wire forms, then decoded and compared with the original. Small helpers build those byte buffers,
 * and tables of named cases drive the checks. Refusal is tested on both sides, where decoding bad
 * input returns a failed result with a text, while encoding an oversized field throws
 * std::length_error. The last test compares the writer that appends to an existing buffer with the
 * ordinary encoder, so the two paths cannot drift apart.
 */
#include "platform/ipc/Frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kv::ipc;

namespace {

// Takes ints so that numbers and character literals can stand in one list without casts; a value
// above 255 would silently lose its high bits.
kv::ByteBuffer hex(std::initializer_list<int> bytes) {
    kv::ByteBuffer out;
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

kv::ByteBuffer concat(std::initializer_list<kv::ByteBuffer> parts) {
    kv::ByteBuffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the characters without a terminating zero, since strings on the wire carry a length in
// front instead.
kv::ByteBuffer ascii(std::string_view s) { return kv::ByteBuffer(s.begin(), s.end()); }

}  // namespace

// The exact bytes that docs/ipc.md shows; a client in another language relies on them.
TEST(IpcFrame, WireBytesMatchTheDocumentedForm) {
    // The first four bytes are the big-endian length of the body and do not count themselves. In
    // the first case the body is 1 type + 8 id + 2 selector length + 16 selector + 1 value count +
    // 1 tag + 4 data length + 2 data = 35 bytes, hence 0x23. Messages have no id, and an error
    // reply has a code and a description in place of values.
    struct Case {
        const char* name;
        Frame frame;
        kv::ByteBuffer wire;
    } cases[] = {
        {"call receiveProfile:: with data",
         Frame{.type = FrameType::call, .requestId = 7, .selector = "receiveProfile::", .values = {Value::data("ab")}},
         concat({hex({0, 0, 0, 0x23, 0x01, 0, 0, 0, 0, 0, 0, 0, 7, 0, 16}), ascii("receiveProfile::"),
                 hex({1, 0x04, 0, 0, 0, 2, 'a', 'b'})})},
        {"one-way receiveLog: ",
         Frame{.type = FrameType::message, .selector = "receiveLog:", .values = {Value::data("{}")}},
         concat({hex({0, 0, 0, 0x16, 0x02, 0, 11}), ascii("receiveLog:"), hex({1, 0x04, 0, 0, 0, 2, '{', '}'})})},
        {"call with a duration", Frame{.type = FrameType::call, .requestId = 1, .selector = "a:", .values = {180.0}},
         hex({0, 0, 0, 0x17, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 'a', ':', 1, 0x03, 0x40, 0x66, 0x80, 0, 0, 0, 0, 0})},
        {"reply with two Bools",
         Frame{.type = FrameType::reply, .requestId = 0x0102030405060708, .values = {true, false}},
         hex({0, 0, 0, 0x0c, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0x02, 0x01})},
        {"nil reply", Frame{.type = FrameType::reply, .requestId = 9, .values = {Value()}},
         hex({0, 0, 0, 0x0b, 0x03, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0x00})},
        {"error reply", Frame{.type = FrameType::errorReply, .requestId = 9, .errorCode = 3, .errorDescription = "no"},
         hex({0, 0, 0, 0x0f, 0x04, 0, 0, 0, 0, 0, 0, 0, 9, 0, 3, 0, 2, 'n', 'o'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeFrame(c.frame), c.wire);
        // An assertion rather than an expectation: a wrong length here would make the body check
        // below pointless.
        ASSERT_EQ(decodeHeader(c.wire.data()), c.wire.size() - kFrameHeaderSize);
        auto res = decodeBody(std::span(c.wire).subspan(kFrameHeaderSize));
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.frame, c.frame);
    }
}

TEST(IpcFrame, MalformedBodiesAreRefused) {
    // Each body has one defect. For example, "data longer than the body" announces five bytes but
    // holds one, and "trailing bytes" is a complete reply with no values followed by one byte too
    // many.
    struct Case {
        const char* name;
        kv::ByteBuffer body;
    } cases[] = {
        {"empty", {}},
        {"unknown type", hex({0x05})},
        {"truncated request id", hex({0x01, 0, 0, 0})},
        {"empty selector", hex({0x02, 0, 0, 0})},
        {"selector longer than the body", hex({0x02, 0, 9, 'a', 0})},
        {"missing value count", hex({0x02, 0, 1, 'a'})},
        {"fewer values than counted", hex({0x02, 0, 1, 'a', 2, 0x00})},
        {"unknown value tag", hex({0x02, 0, 1, 'a', 1, 0x07})},
        {"truncated double", hex({0x02, 0, 1, 'a', 1, 0x03, 0, 0})},
        {"data longer than the body", hex({0x02, 0, 1, 'a', 1, 0x04, 0, 0, 0, 5, 'x'})},
        {"trailing bytes", hex({0x03, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xaa})},
        {"truncated error reply", hex({0x04, 0, 0, 0, 0, 0, 0, 0, 1, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = decodeBody(c.body);
        EXPECT_FALSE(res.ok);
        // A refusal must also carry a text, so that the caller has something to report.
        EXPECT_FALSE(res.error.empty());
    }
}

TEST(IpcFrame, FieldsThatDoNotFitTheirLengthAreRefusedWhenEncoding) {
    // The selector limit is tighter than its two-byte length field would allow, while 256 values
    // is the first count that does not fit in the one-byte counter.
    EXPECT_THROW(encodeFrame(Frame{.type = FrameType::message, .selector = ""}), std::length_error);
    EXPECT_THROW(encodeFrame(Frame{.type = FrameType::message, .selector = std::string(1025, 'a')}), std::length_error);
    EXPECT_THROW(encodeFrame(Frame{.type = FrameType::reply, .values = Values(256)}), std::length_error);
}

// A frame whose data is written in place carries the frame encoder's bytes, for calls and
// messages, after what the buffer already held.
TEST(IpcFrame, DataWrittenInPlaceGivesTheEncodersFrame) {
    // The sizes cover the edges: no data at all, the longest permitted selector, and 70,000 data
    // bytes, whose length does not fit in 16 bits and so fills a third byte of the length field.
    struct Case {
        FrameType type;
        std::uint64_t id;
        std::string selector;
        std::string data;
    } cases[] = {
        {FrameType::call, 0x0102030405060708, "receiveConnectionStats::", "[]"},
        {FrameType::call, 1, "a:", ""},
        {FrameType::call, 42, std::string(kMaxSelectorSize, 's'), std::string(70'000, 'x')},
        {FrameType::message, 0, "receiveLog:", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector.substr(0, 30));
        // Starts with bytes already in the buffer, so an encoder that cleared it or patched a
        // length at a fixed offset from its start would fail.
        kv::ByteBuffer out = ascii("held");
        appendDataFrame(out, c.type, c.id, c.selector,
                        [&](kv::ByteBuffer& data) { data.insert(data.end(), c.data.begin(), c.data.end()); });
        const auto frame = encodeFrame(Frame{.type = c.type,
                                             .requestId = c.type == FrameType::call ? c.id : 0,
                                             .selector = c.selector,
                                             .values = {Value::data(c.data)}});
        EXPECT_EQ(out, concat({ascii("held"), frame}));
    }
    kv::ByteBuffer out = ascii("held");
    // The selector is one byte over the limit. The refusal must leave the caller's buffer as it
    // was, with no half-written frame behind the earlier bytes.
    EXPECT_THROW(appendDataFrame(out, FrameType::call, 1, std::string(kMaxSelectorSize + 1, 's'), [](auto&) {}),
                 std::length_error);
    EXPECT_EQ(out, ascii("held"));
}
