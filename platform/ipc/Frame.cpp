/*
 * Converts frames to and from their byte form: a header with the body's length, then a type byte
 * and the fields of that type, integers with the high byte first. encodeFrame throws
 * std::length_error for a frame that does not fit the format, while the decoding side reports bad
 * input through its result. Decoding takes two steps: decodeHeader gives the body's length, and
 * decodeBody then needs exactly that body. The writing and reading halves mirror each other field
 * by field, so a change to one needs the same change in the other.
 */
#include "platform/ipc/Frame.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace kv::ipc {

namespace {

// These numbers travel in the frame, so renumbering them breaks peers built with the old ones. A
// boolean is its tag alone, with no byte after it.
enum Tag : std::uint8_t { tagNull = 0, tagFalse = 1, tagTrue = 2, tagDouble = 3, tagData = 4 };

// Appends behind whatever the buffer already holds, which lets encodeFrame put the header's room
// there first. The buffer is borrowed and must outlive the writer.
class Writer {
public:
    explicit Writer(ByteBuffer& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { be(v, 2); }
    void u32(std::uint32_t v) { be(v, 4); }
    void u64(std::uint64_t v) { be(v, 8); }
    void raw(const void* p, std::size_t n) {
        auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }

private:
    void be(std::uint64_t v, int n) {
        // High byte first whatever the machine's own order: 0x0102 in two bytes is written as 01,
        // then 02.
        for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    ByteBuffer& out_;
};

// Reads forward over borrowed bytes. A read that does not fit returns false and leaves both the
// position and the output as they were.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    bool u8(std::uint8_t& v) { return be(v, 1); }
    bool u16(std::uint16_t& v) { return be(v, 2); }
    bool u32(std::uint32_t& v) { return be(v, 4); }
    bool u64(std::uint64_t& v) { return be(v, 8); }
    bool take(std::size_t n, std::span<const std::uint8_t>& out) {
        // pos_ never passes the end, so the subtraction cannot wrap; pos_ + n could overflow for a
        // huge n.
        if (in_.size() - pos_ < n) return false;
        // A view into the input, not a copy: readValues and readText copy the bytes out.
        out = in_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool atEnd() const { return pos_ == in_.size(); }

private:
    template <class T>
    bool be(T& v, std::size_t n) {
        if (in_.size() - pos_ < n) return false;
        std::uint64_t x = 0;
        // The bytes 01 02 give 0x01, then 0x0102, which is 258.
        for (std::size_t i = 0; i < n; ++i) x = (x << 8) | in_[pos_ + i];
        pos_ += n;
        v = static_cast<T>(x);
        return true;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

void writeValues(Writer& w, const Values& values) {
    if (values.size() > kMaxValuesPerFrame) throw std::length_error("too many values in one frame");
    w.u8(static_cast<std::uint8_t>(values.size()));
    for (const Value& v : values) {
        switch (v.kind()) {
            case ValueKind::null: w.u8(tagNull); break;
            case ValueKind::boolean: w.u8(*v.asBool() ? tagTrue : tagFalse); break;
            case ValueKind::duration:
                w.u8(tagDouble);
                // The bit pattern is sent, so the reader gets back the identical double: 1.0 goes
                // out as 3f f0 and six zero bytes.
                w.u64(std::bit_cast<std::uint64_t>(*v.asDouble()));
                break;
            case ValueKind::data: {
                const ByteBuffer& b = *v.asData();
                // The length field has 32 bits; a larger size would be cut by the cast and no
                // longer match the bytes that follow.
                if (b.size() > UINT32_MAX) throw std::length_error("data value over 4 GiB");
                w.u8(tagData);
                w.u32(static_cast<std::uint32_t>(b.size()));
                w.raw(b.data(), b.size());
                break;
            }
        }
    }
}

// On failure, error holds the reason and values keeps what was read before it. The returns use the
// comma operator: the text is assigned, then false is returned.
bool readValues(Reader& r, Values& values, std::string& error) {
    std::uint8_t count = 0;
    if (!r.u8(count)) return error = "missing value count", false;
    // The count is one byte, so input can make this reserve at most 255 values.
    values.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        std::uint8_t tag = 0;
        if (!r.u8(tag)) return error = "truncated value", false;
        switch (tag) {
            case tagNull: values.emplace_back(); break;
            case tagFalse: values.emplace_back(false); break;
            case tagTrue: values.emplace_back(true); break;
            case tagDouble: {
                std::uint64_t bits = 0;
                if (!r.u64(bits)) return error = "truncated double", false;
                values.emplace_back(std::bit_cast<double>(bits));
                break;
            }
            case tagData: {
                std::uint32_t n = 0;
                std::span<const std::uint8_t> bytes;
                // The claimed length is checked against the bytes present before the copy, so a
                // short frame that claims gigabytes allocates nothing for them.
                if (!r.u32(n) || !r.take(n, bytes)) return error = "truncated data", false;
                values.emplace_back(ByteBuffer(bytes.begin(), bytes.end()));
                break;
            }
            default: return error = "unknown value tag " + std::to_string(tag), false;
        }
    }
    return true;
}

// Accepts an empty text; decodeBody itself refuses an empty selector but lets an empty error
// description through.
bool readText(Reader& r, std::size_t limit, std::string& out) {
    std::uint16_t n = 0;
    std::span<const std::uint8_t> bytes;
    if (!r.u16(n) || n > limit || !r.take(n, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

ByteBuffer encodeFrame(const Frame& f) {
    // The header's room comes first, since the body's length is known only once the body is
    // written.
    ByteBuffer out(kFrameHeaderSize, 0);
    Writer w(out);
    w.u8(static_cast<std::uint8_t>(f.type));
    switch (f.type) {
        case FrameType::call:
        case FrameType::message:
            // A message goes out without its request id; decodeBody likewise reads one for type 1
            // but not for type 2.
            if (f.type == FrameType::call) w.u64(f.requestId);
            if (f.selector.empty() || f.selector.size() > kMaxSelectorSize)
                throw std::length_error("selector must be 1 to 1024 bytes");
            w.u16(static_cast<std::uint16_t>(f.selector.size()));
            w.raw(f.selector.data(), f.selector.size());
            writeValues(w, f.values);
            break;
        case FrameType::reply:
            w.u64(f.requestId);
            writeValues(w, f.values);
            break;
        case FrameType::errorReply: {
            w.u64(f.requestId);
            w.u16(f.errorCode);
            // Cut rather than refused as a selector is, because readText rejects a description
            // over this same limit.
            auto text = std::string_view(f.errorDescription).substr(0, kMaxErrorDescriptionSize);
            w.u16(static_cast<std::uint16_t>(text.size()));
            w.raw(text.data(), text.size());
            break;
        }
    }
    std::size_t body = out.size() - kFrameHeaderSize;
    if (body > UINT32_MAX) throw std::length_error("frame over 4 GiB");
    // The length leaves out the header itself: a body of 258 bytes gives 00 00 01 02.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(body >> (8 * (3 - i)));
    return out;
}

// Reads four bytes from h without a check, so the caller must have them. Each byte that could
// reach an int's sign bit is widened to unsigned before its shift.
std::uint32_t decodeHeader(const std::uint8_t* h) {
    return (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | h[3];
}

// Check ok before using the frame: on failure it may be partly filled, and error says why.
DecodeResult decodeBody(std::span<const std::uint8_t> body) {
    DecodeResult res;
    Reader r(body);
    std::uint8_t type = 0;
    if (!r.u8(type)) return res.error = "empty frame", res;
    Frame& f = res.frame;
    // Switching on the raw byte sends an unknown type to the default before it is ever cast to
    // FrameType.
    switch (type) {
        case 1:
        case 2:
            f.type = static_cast<FrameType>(type);
            if (type == 1 && !r.u64(f.requestId)) return res.error = "truncated request id", res;
            if (!readText(r, kMaxSelectorSize, f.selector) || f.selector.empty())
                return res.error = "bad selector", res;
            if (!readValues(r, f.values, res.error)) return res;
            break;
        case 3:
            f.type = FrameType::reply;
            if (!r.u64(f.requestId)) return res.error = "truncated request id", res;
            if (!readValues(r, f.values, res.error)) return res;
            break;
        case 4:
            f.type = FrameType::errorReply;
            if (!r.u64(f.requestId) || !r.u16(f.errorCode)) return res.error = "truncated error reply", res;
            if (!readText(r, kMaxErrorDescriptionSize, f.errorDescription))
                return res.error = "bad error description", res;
            break;
        default: return res.error = "unknown frame type " + std::to_string(type), res;
    }
    // Bytes left over mean that the length and the fields disagree, so the whole frame is refused.
    if (!r.atEnd()) return res.error = "trailing bytes after frame", res;
    res.ok = true;
    return res;
}

}  // namespace kv::ipc
