/*
 * Checks the DNS message code mostly against bytes spelled out in the tests: parsing the first
 * question, building A, no-data and server-failure replies, TCP framing, IPv4 text, and reading
 * resolved addresses out of an answer. Queries are joined from header, question and OPT pieces,
 * while upstream answers come from a small builder that appends records and keeps the answer count
 * in step. One test passes the replies to dig over a loopback socket, so a real client judges them
 * as well; the others touch no network.
 */
#include "extension/dns/DNSMessage.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using kv::ByteBuffer;
namespace DNSMessage = kv::ext::DNSMessage;

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that dig inherits
// the test's environment.
extern char** environ;

namespace {

// Query ID 0x1234, flags RD+AD, one question WWW.Shop.TEST A IN, then an EDNS OPT record.
const ByteBuffer kQuestion{3, 'W', 'W', 'W', 4, 'S', 'h', 'o', 'p', 4, 'T', 'E', 'S', 'T', 0, 0x00, 0x01, 0x00, 0x01};
// The last count announces one additional record, kOpt in the full packet. Some tests append only
// a question to this header, and such a packet must still parse.
const ByteBuffer kHeader{0x12, 0x34, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1};
// Root owner name, type 41 (0x29), a UDP payload size of 4096 (0x1000) in the class field, then
// zero TTL and no data: 11 bytes that must not turn up in a reply.
const ByteBuffer kOpt{0, 0x00, 0x29, 0x10, 0x00, 0, 0, 0, 0, 0, 0};

ByteBuffer cat(std::initializer_list<ByteBuffer> parts) {
    ByteBuffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Labels come separately and are written unchecked, so a test can put a dot, a NUL or 64 bytes
// into a single one. {"a", "test"} gives 1 a 4 t e s t 0, then type and class high byte first, 12
// bytes in all.
ByteBuffer question(const std::vector<std::string>& labels, std::uint16_t qtype, std::uint16_t qclass) {
    ByteBuffer out;
    for (const auto& l : labels) {
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.insert(out.end(), {0, static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype),
                           static_cast<std::uint8_t>(qclass >> 8), static_cast<std::uint8_t>(qclass)});
    return out;
}

// Objects at namespace scope in one source file are initialised from top to bottom, so this has to
// stay below the three pieces it joins.
const ByteBuffer kPacket = cat({kHeader, kQuestion, kOpt});

}  // namespace

TEST(DNSMessageParse, ReadsFirstQuestionAsReceived) {
    auto q = DNSMessage::parseQuery(kPacket);
    ASSERT_TRUE(q);
    // Letter case survives in both the text and the raw question, so a reply can repeat the
    // question exactly as it was asked.
    EXPECT_EQ(q->hostname(), "WWW.Shop.TEST");
    EXPECT_EQ(q->qtype, 1);
    EXPECT_EQ(q->qclass, 1);
    EXPECT_EQ(ByteBuffer(q->question().begin(), q->question().end()), kQuestion);

    // QDCOUNT 2: only the first question counts.
    ByteBuffer two = cat({ByteBuffer{0xAB, 0xCD, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0}, question({"a", "test"}, 28, 1),
                     question({"b", "test"}, 1, 1)});
    auto first = DNSMessage::parseQuery(two);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hostname(), "a.test");
    EXPECT_EQ(first->qtype, 28);
    EXPECT_EQ(ByteBuffer(first->question().begin(), first->question().end()), question({"a", "test"}, 28, 1));
    // The reply counts one question and carries just the first, although the query announced two.
    auto nodata = DNSMessage::makeNoDataResponse(two, *first);
    ASSERT_TRUE(nodata);
    EXPECT_EQ(*nodata, cat({ByteBuffer{0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, question({"a", "test"}, 28, 1)}));

    // UTF-8 labels decode; a label of 63 bytes is the longest.
    ByteBuffer utf8 = cat({kHeader, question({"b\xC3\xBC" "cher", std::string(63, 'x')}, 1, 1)});
    auto u = DNSMessage::parseQuery(utf8);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->hostname(),
              "b\xC3\xBC"
              "cher." +
                  std::string(63, 'x'));
}

TEST(DNSMessageParse, RejectsMalformedQueries) {
    // This header is sound, so in the rows that use it whole the question is to blame.
    const ByteBuffer h{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    // A 64-byte label has length byte 0x40, beyond the limit of 63. "Three bytes after name" lacks
    // the last byte of the class. C0 AE is an overlong form of a dot, ED A0 80 encodes the
    // surrogate U+D800, and E2 82 lacks its third byte. The NUL row passes the length 8
    // explicitly, since building the string from the bare literal would stop at the NUL.
    const struct {
        const char* what;
        ByteBuffer packet;
    } cases[] = {
        {"11 bytes", ByteBuffer(h.begin(), h.end() - 1)},
        {"QDCOUNT 0", cat({ByteBuffer{0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, question({"a", "test"}, 1, 1)})},
        {"header only", h},
        {"compression pointer", cat({h, ByteBuffer{0xC0, 0x0C, 0, 1, 0, 1}})},
        {"label of 64", cat({h, question({std::string(64, 'a')}, 1, 1)})},
        {"root name", cat({h, ByteBuffer{0, 0, 1, 0, 1}})},
        {"label past the end", cat({h, ByteBuffer{4, 't', 'e', 's'}})},
        {"no zero byte", cat({h, ByteBuffer{4, 't', 'e', 's', 't'}})},
        {"three bytes after name", cat({h, ByteBuffer{4, 't', 'e', 's', 't', 0, 0, 1, 0}})},
        {"invalid UTF-8", cat({h, question({"\xFF" "a"}, 1, 1)})},
        {"overlong UTF-8", cat({h, question({"\xC0\xAE"}, 1, 1)})},
        {"UTF-16 surrogate", cat({h, question({"\xED\xA0\x80"}, 1, 1)})},
        {"truncated UTF-8", cat({h, question({"a\xE2\x82"}, 1, 1)})},
        // Bytes no host name holds: they would cut the name, split a label or a log line.
        {"NUL in a label", cat({h, question({std::string("::1\0evil", 8), "test"}, 1, 1)})},
        {"dot in a label", cat({h, question({"a.b", "test"}, 1, 1)})},
        {"newline in a label", cat({h, question({"a\nb", "test"}, 1, 1)})},
        {"control character", cat({h, question({"a\x1b[2J", "test"}, 1, 1)})},
        {"DEL", cat({h, question({"a\x7f", "test"}, 1, 1)})},
    };
    for (const auto& c : cases) EXPECT_FALSE(DNSMessage::parseQuery(c.packet)) << c.what;
}

TEST(DNSMessageAnswers, GoldenBytes) {
    auto q = DNSMessage::parseQuery(kPacket);
    ASSERT_TRUE(q);

    auto a = DNSMessage::makeAResponse(kPacket, *q, "198.18.0.5", 30);
    ASSERT_TRUE(a);
    // C0 0C points at offset 12, where the question starts; 0x1E is the TTL of 30, and C6 12 00 05
    // is 198.18.0.5. The flags 01 20 become 81 80, so the AD bit is dropped, as are the OPT record
    // and its count.
    EXPECT_EQ(*a, cat({ByteBuffer{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}, kQuestion,
                       ByteBuffer{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0x1E, 0, 4, 0xC6, 0x12, 0, 5}}));

    auto nodata = DNSMessage::makeNoDataResponse(kPacket, *q);
    ASSERT_TRUE(nodata);
    EXPECT_EQ(*nodata, cat({ByteBuffer{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion}));

    // A query that parsed gets its question back with the failure.
    const ByteBuffer servfail = cat({ByteBuffer{0x12, 0x34, 0x81, 0x82, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion});
    // Without a parsed query the function has to find the question itself, and both forms must
    // agree.
    EXPECT_EQ(DNSMessage::makeServFailResponse(kPacket), servfail);
    EXPECT_EQ(DNSMessage::makeServFailResponse(kPacket, *q), servfail);

    // One that did not parse gets the bare header.
    ByteBuffer bad = cat({ByteBuffer{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, ByteBuffer{0xC0, 0x0C, 0, 1, 0, 1}});
    // The padding makes sure nothing after the header leaks into the reply. The question count
    // drops from 1 to 0 too, as no question follows.
    bad.resize(40, 0xAA);
    EXPECT_EQ(DNSMessage::makeServFailResponse(bad), (ByteBuffer{0xBE, 0xEF, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}));

    // One byte short of a header. There is no reply even when a question parsed from another
    // packet is supplied.
    const ByteBuffer shortPacket(11, 0);
    EXPECT_FALSE(DNSMessage::makeServFailResponse(shortPacket));
    EXPECT_FALSE(DNSMessage::makeNoDataResponse(shortPacket, *q));
}

namespace {

// A name of `wireLength` bytes on the wire (length bytes and the final zero included), as
// labels of up to 63 letters.
std::vector<std::string> labelsOfWireLength(std::size_t wireLength) {
    // Needs a length of at least 3, one letter between its length byte and the final zero. 255
    // gives labels of 63, 63, 63 and 61: 3 * 64 + 62 + 1.
    std::vector<std::string> labels;
    std::size_t left = wireLength - 1;
    // A new letter for each label, so that a lost or swapped label changes the text.
    char letter = 'a';
    while (left > 0) {
        std::size_t take = std::min<std::size_t>(63, left - 1);
        // Example: for 66, `left` is 65 and a 63-letter label would leave 1. Taking 62 leaves 2,
        // enough for a one-letter label: 63 + 2 + 1 = 66.
        if (left - (take + 1) == 1) --take;  // never leave room for a lone length byte
        labels.emplace_back(take, letter);
        letter = letter == 'z' ? 'A' : static_cast<char>(letter + 1);
        left -= take + 1;
    }
    return labels;
}


}  // namespace

// Every answer byte for names of every length the wire allows, built here independently of
// the code under test; the in-place forms give the same bytes.
TEST(DNSMessageAnswers, EveryNameLengthAndQueryType) {
    const ByteBuffer header{0xA5, 0x5A, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1};
    // An A answer needs both type 1 and class 1. The other rows, ANY included, still get the
    // no-data and server-failure replies.
    const struct {
        const char* what;
        std::uint16_t qtype, qclass;
        bool a;  // an A answer exists
    } types[] = {{"A", 1, 1, true},
                 {"AAAA", 28, 1, false},
                 {"MX", 15, 1, false},
                 {"A of class CH", 1, 3, false},
                 {"ANY", 255, 1, false}};
    // From a single one-letter label up to the longest name allowed on the wire.
    for (std::size_t wire = 3; wire <= 255; ++wire) {
        const auto labels = labelsOfWireLength(wire);
        std::string name;
        for (const auto& l : labels) name += (name.empty() ? "" : ".") + l;
        for (const auto& t : types) {
            SCOPED_TRACE(std::string(t.what) + ", wire length " + std::to_string(wire));
            const ByteBuffer q = question(labels, t.qtype, t.qclass);
            // Checks the helpers themselves: the name plus two bytes each for type and class.
            ASSERT_EQ(q.size(), wire + 4);
            const ByteBuffer packet = cat({header, q, kOpt});
            auto query = DNSMessage::parseQuery(packet);
            ASSERT_TRUE(query);
            EXPECT_EQ(query->hostname(), name);
            EXPECT_EQ(query->qtype, t.qtype);

            const ByteBuffer noData = cat({ByteBuffer{0xA5, 0x5A, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, q});
            EXPECT_EQ(DNSMessage::makeNoDataResponse(packet, *query), noData);
            ByteBuffer inPlace = packet;
            // The OPT record goes, so the buffer has to shrink by 11 bytes.
            ASSERT_TRUE(DNSMessage::replaceWithNoDataResponse(inPlace, *query));
            EXPECT_EQ(inPlace, noData);
            EXPECT_EQ(DNSMessage::makeServFailResponse(packet),
                      cat({ByteBuffer{0xA5, 0x5A, 0x81, 0x82, 0, 1, 0, 0, 0, 0, 0, 0}, q}));

            // A fresh copy, because the no-data call has rewritten the buffer.
            inPlace = packet;
            if (!t.a) {
                EXPECT_FALSE(DNSMessage::makeAResponse(packet, *query, 0xC6120001u, 30));
                // A refusal must leave the buffer as it was, so the caller still holds the query
                // and can answer it another way.
                EXPECT_FALSE(DNSMessage::replaceWithAResponse(inPlace, *query, 0xC6120001u, 30));
                EXPECT_EQ(inPlace, packet);
                continue;
            }
            // 0x012C is the TTL of 300, and 0xC613FFFE is 198.19.255.254. The 16-byte record takes
            // the place of the 11-byte OPT, so the reply is 5 bytes longer than the query and the
            // in-place form has to grow the buffer: from 282 to 287 bytes for the longest name.
            const ByteBuffer a = cat({ByteBuffer{0xA5, 0x5A, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}, q,
                                      ByteBuffer{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4, 198, 19, 255, 254}});
            EXPECT_EQ(DNSMessage::makeAResponse(packet, *query, 0xC613FFFEu, 300), a);
            EXPECT_EQ(DNSMessage::makeAResponse(packet, *query, "198.19.255.254", 300), a);
            ASSERT_TRUE(DNSMessage::replaceWithAResponse(inPlace, *query, 0xC613FFFEu, 300));
            EXPECT_EQ(inPlace, a);
        }
    }
    // One byte past 255 on the wire is no name; nor is a pointer in the middle of one.
    for (std::size_t wire : {256u, 257u, 300u}) {
        // The labels stay within 63 bytes here, so the total length is the only thing wrong.
        auto labels = labelsOfWireLength(wire);
        EXPECT_FALSE(DNSMessage::parseQuery(cat({header, question(labels, 1, 1)}))) << wire;
    }
    // The pointer follows a real label; the table of malformed queries has one at the very start
    // of the name.
    EXPECT_FALSE(DNSMessage::parseQuery(cat({header, ByteBuffer{1, 'a', 0xC0, 0x0C, 0, 1, 0, 1}})));
}

TEST(DNSMessageAnswers, ARecordOnlyForAINAndDottedAddress) {
    // All four queries parse, as the loop asserts, so the refusal comes from makeAResponse: the
    // first two for their question, the last two for the address text.
    const struct {
        const char* what;
        ByteBuffer q;
        const char* ip;
    } cases[] = {
        {"AAAA", question({"a", "test"}, 28, 1), "198.18.0.1"},
        {"class CH", question({"a", "test"}, 1, 3), "198.18.0.1"},
        {"three pieces", question({"a", "test"}, 1, 1), "198.18.0"},
        {"IPv6 text", question({"a", "test"}, 1, 1), "::1"},
    };
    for (const auto& c : cases) {
        ByteBuffer packet = cat({kHeader, c.q});
        auto q = DNSMessage::parseQuery(packet);
        ASSERT_TRUE(q) << c.what;
        EXPECT_FALSE(DNSMessage::makeAResponse(packet, *q, c.ip, 30)) << c.what;
    }
}

TEST(DNSMessageTCP, LengthPrefix) {
    // 65535 is the most two length bytes can express, and the framed size adds those two. One byte
    // more gives nothing rather than a wrapped length.
    auto framed = DNSMessage::tcpFramed(ByteBuffer(65535, 7));
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->size(), 65537u);
    EXPECT_EQ((*framed)[0], 0xFF);
    EXPECT_EQ((*framed)[1], 0xFF);
    EXPECT_FALSE(DNSMessage::tcpFramed(ByteBuffer(65536, 7)));
    // An empty message is framed with length zero, not refused.
    EXPECT_EQ(DNSMessage::tcpFramed(ByteBuffer{}), (ByteBuffer{0, 0}));
    // 300 is 1 * 256 + 44, hence 0x01 and 0x2C.
    EXPECT_EQ(DNSMessage::tcpFramed(ByteBuffer(300, 1))->at(0), 0x01);
    EXPECT_EQ(DNSMessage::tcpFramed(ByteBuffer(300, 1))->at(1), 0x2C);

    EXPECT_FALSE(DNSMessage::tcpLengthPrefix(ByteBuffer{1}));
    // Only the first two bytes count; 0x99 already belongs to the message.
    EXPECT_EQ(DNSMessage::tcpLengthPrefix(ByteBuffer{0x00, 0x2A, 0x99}), 42);
    EXPECT_EQ(DNSMessage::tcpLengthPrefix(ByteBuffer{0x01, 0x2C}), 300);
    // Zero is a length that was read, unlike the empty result for fewer than two bytes. A caller
    // has to handle the two cases separately.
    EXPECT_EQ(DNSMessage::tcpLengthPrefix(ByteBuffer{0, 0}), 0);
}

TEST(DNSMessageIPv4, DottedText) {
    // The most significant byte is the first part of the text.
    EXPECT_EQ(kv::ext::ipv4String(0xC6120001), "198.18.0.1");
    EXPECT_EQ(kv::ext::ipv4String(0), "0.0.0.0");
    EXPECT_EQ(kv::ext::ipv4String(0xFFFFFFFF), "255.255.255.255");

    const struct {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"198.19.255.254", 0xC613FFFE}, {"01.2.3.4", 0x01020304}, {"007.0.0.+7", 0x07000007},
        {"-0.1.1.1", 0x00010101},       {"1.2.3", std::nullopt},  {"1.2.3.4.5", std::nullopt},
        {"1..3.4", std::nullopt},       {"256.1.1.1", std::nullopt}, {"a.b.c.d", std::nullopt},
        {"-1.1.1.1", std::nullopt},     {" 1.1.1.1", std::nullopt}, {"1.1.1.1.", std::nullopt},
        {"", std::nullopt},             {"+.1.1.1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::ext::parseIPv4Address(c.text), c.value) << c.text;
        // Both parsers must accept and refuse the same texts.
        EXPECT_EQ(kv::ext::ipv4Octets(c.text).has_value(), c.value.has_value()) << c.text;
    }
    EXPECT_EQ(kv::ext::ipv4Octets("01.2.3.4"), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(DNSMessageSelfCheck, QueryBytes) {
    ByteBuffer expected{0x4B, 0x56, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    // The labels have 22 and 7 bytes, so the query comes to 12 + 23 + 8 + 5 = 48 bytes.
    for (const char* label : {"kestrelvane-self-check", "invalid"}) {
        expected.push_back(static_cast<std::uint8_t>(std::strlen(label)));
        expected.insert(expected.end(), label, label + std::strlen(label));
    }
    expected.insert(expected.end(), {0, 0, 1, 0, 1});
    const ByteBuffer query = kv::ext::makeSelfCheckQuery(kv::ext::selfCheckQueryID);
    EXPECT_EQ(query, expected);
    // The built query must also pass our own parser, which would refuse a bad label or length.
    auto q = DNSMessage::parseQuery(query);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->hostname(), kv::ext::selfCheckHostname);
}

// dig as the client: it sends a real query to a loopback port and must accept our answer.
namespace {

// `output` holds both of dig's streams, for the failure messages. `served` turns true only once a
// reply has been sent, so false covers a failed setup, a query that never came and a callback that
// declined.
struct DigRun {
    std::string output;
    bool served = false;
};

DigRun digAgainst(const std::function<std::optional<ByteBuffer>(const ByteBuffer&)>& answer, const char* type) {
    // A server thread answers one datagram while the calling thread starts dig and collects what
    // it prints. The two write different members of `run`, and the join comes before it is
    // returned.
    DigRun run;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the zeroed address is 0, so the kernel picks one and getsockname writes it back
    // into `addr`. Binding before dig starts means the query waits in the socket even if the
    // thread is not polling yet.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return run;
    }
    std::thread server([&] {
        pollfd p{fd, POLLIN, 0};
        // The five-second limit lets the join below finish even when dig never starts or sends
        // nothing.
        if (::poll(&p, 1, 5000) != 1) return;
        ByteBuffer buf(4096);
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (n <= 0) return;
        buf.resize(static_cast<std::size_t>(n));
        // With no reply, dig is left to run into its own time-out.
        if (auto reply = answer(buf)) {
            ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
            run.served = true;
        }
    });

    int pipeFds[2];
    // With O_CLOEXEC dig inherits neither original end of the pipe. The copies that dup2 makes at
    // 1 and 2 do not carry the flag and stay open.
    if (::pipe2(pipeFds, O_CLOEXEC) == 0) {
        const std::string port = std::to_string(ntohs(addr.sin_port));
        // A single try, because the server thread answers only one datagram; its three seconds fit
        // within the thread's five.
        std::vector<std::string> args{"dig", "@127.0.0.1", "-p", port, "+tries=1", "+time=3", "Host.Example.TEST", type};
        // These point into the strings of `args`, which therefore must stay unchanged until dig is
        // started. The closing null marks the end of the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, "dig", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        // Our write end has to be closed by now, or the read loop would never see the end of the
        // output. Reading everything before waitpid also keeps dig from blocking on a full pipe.
        if (rc == 0) {
            char chunk[1024];
            ssize_t n;
            while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) run.output.append(chunk, static_cast<std::size_t>(n));
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::close(pipeFds[0]);
    }
    // Has to come before the close and the return, since the thread uses both the socket and
    // `run`.
    server.join();
    ::close(fd);
    return run;
}

bool haveDig() {
    return ::access("/usr/bin/dig", X_OK) == 0;
}

}  // namespace

TEST(DNSMessageWithDig, ClientAcceptsEachAnswer) {
    if (!haveDig()) GTEST_SKIP() << "dig is not installed (bind9-dnsutils)";

    auto a = digAgainst(
        [](const ByteBuffer& packet) -> std::optional<ByteBuffer> {
            auto q = DNSMessage::parseQuery(packet);
            // The name must arrive with its letter case as typed on the command line. On a
            // mismatch nothing is sent, and the `served` assertion fails.
            if (!q || q->hostname() != "Host.Example.TEST") return std::nullopt;
            return DNSMessage::makeAResponse(packet, *q, "198.18.0.5", 30);
        },
        "A");
    ASSERT_TRUE(a.served) << a.output;
    EXPECT_NE(a.output.find("status: NOERROR"), std::string::npos) << a.output;
    EXPECT_NE(a.output.find("ANSWER: 1"), std::string::npos) << a.output;
    // TTL, class, type and address, separated by tabs as dig prints them.
    EXPECT_NE(a.output.find("30\tIN\tA\t198.18.0.5"), std::string::npos) << a.output;

    auto nodata = digAgainst(
        [](const ByteBuffer& packet) -> std::optional<ByteBuffer> {
            auto q = DNSMessage::parseQuery(packet);
            // Type 28 is AAAA.
            if (!q || q->qtype != 28) return std::nullopt;
            return DNSMessage::makeNoDataResponse(packet, *q);
        },
        "AAAA");
    ASSERT_TRUE(nodata.served) << nodata.output;
    EXPECT_NE(nodata.output.find("status: NOERROR"), std::string::npos) << nodata.output;
    // Success with zero answers: the name exists but has no record of this type, which differs
    // from NXDOMAIN.
    EXPECT_NE(nodata.output.find("ANSWER: 0"), std::string::npos) << nodata.output;

    auto servfail = digAgainst([](const ByteBuffer& packet) { return DNSMessage::makeServFailResponse(packet); }, "A");
    ASSERT_TRUE(servfail.served) << servfail.output;
    EXPECT_NE(servfail.output.find("status: SERVFAIL"), std::string::npos) << servfail.output;
    // Shows that the failure reply still carries the question, as dig's query can be parsed.
    EXPECT_NE(servfail.output.find("QUERY: 1"), std::string::npos) << servfail.output;
}

namespace {

/// An answer built record by record; names are written whole or as a pointer.
class AnswerBuilder {
public:
    // The defaults describe a successful response with ID 0x1234 to an A query. The question goes
    // in right behind the 12-byte header, which is why "@12" can stand for its name in later
    // records.
    explicit AnswerBuilder(const std::string& question, std::uint16_t flags = 0x8180, std::uint16_t id = 0x1234,
                           std::uint16_t qtype = 1, std::uint16_t qclass = 1) {
        bytes_ = {static_cast<std::uint8_t>(id >> 8),
                  static_cast<std::uint8_t>(id),
                  static_cast<std::uint8_t>(flags >> 8),
                  static_cast<std::uint8_t>(flags),
                  0,
                  1,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0};
        name(question);
        put16(qtype);
        put16(qclass);
    }
    /// A record whose owner is `owner` ("@12" points at the question name).
    AnswerBuilder& record(const std::string& owner, std::uint16_t type, std::uint32_t ttl, ByteBuffer data,
                          std::uint16_t klass = 1) {
        name(owner);
        put16(type);
        put16(klass);
        // The 32-bit TTL goes out as two halves, high half first.
        put16(static_cast<std::uint16_t>(ttl >> 16));
        put16(static_cast<std::uint16_t>(ttl));
        put16(static_cast<std::uint16_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        // Low byte of the answer count. The high byte stays 0, so a message built here can hold at
        // most 255 records.
        ++bytes_[7];
        return *this;
    }
    AnswerBuilder& a(const std::string& owner, std::uint32_t ttl, std::array<std::uint8_t, 4> address) {
        return record(owner, 1, ttl, ByteBuffer(address.begin(), address.end()));
    }
    AnswerBuilder& cname(const std::string& owner, std::uint32_t ttl, const std::string& target) {
        // The target is encoded in a scratch builder because its length has to be written ahead of
        // it. Clearing removes the header and placeholder question, leaving only the name.
        AnswerBuilder encoded("x");
        encoded.bytes_.clear();
        encoded.name(target);
        return record(owner, 5, ttl, encoded.bytes_);
    }
    // Returns a copy, so a chain of calls on a temporary builder can end here.
    ByteBuffer bytes() const { return bytes_; }

private:
    void put16(std::uint16_t v) {
        bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(v));
    }
    void name(const std::string& text) {
        if (text.starts_with("@")) {
            // "@12" becomes 0xC00C. A pointer ends the name, so no zero byte follows it.
            put16(static_cast<std::uint16_t>(0xC000 | std::stoi(text.substr(1))));
            return;
        }
        std::size_t start = 0;
        // Unlike the query helper in the forwarder tests, this loop is skipped for an empty text,
        // which leaves just the closing zero: the root name.
        while (start < text.size()) {
            auto dot = text.find('.', start);
            if (dot == std::string::npos) dot = text.size();
            bytes_.push_back(static_cast<std::uint8_t>(dot - start));
            bytes_.insert(bytes_.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                          text.begin() + static_cast<std::ptrdiff_t>(dot));
            start = dot + 1;
        }
        bytes_.push_back(0);
    }
    ByteBuffer bytes_;
};

std::vector<std::string> addressTexts(const kv::netext::ResolvedAddresses& r) {
    std::vector<std::string> out;
    // Joining address and TTL lets one comparison cover both, together with the order.
    for (const auto& [address, ttl] : r.addresses) out.push_back(address.to_string() + "/" + std::to_string(ttl));
    return out;
}

}  // namespace

TEST(DNSMessageResolved, FollowsTheCNAMEChainFromTheQuestion) {
    ByteBuffer v6(16, 0);
    v6[0] = 0xfd;
    v6[15] = 1;
    // The question, the records and the name asked for differ in letter case, so matching has to
    // ignore it. The records for other.test and for class 3 must be left out: the first is outside
    // the chain, the second is not class IN.
    auto answer = AnswerBuilder("WWW.Example.TEST")
                      .cname("@12", 300, "edge.CDN.test")
                      .cname("edge.cdn.test", 300, "node.cdn.test")
                      .a("node.cdn.test", 120, {10, 0, 0, 1})
                      .a("node.cdn.test", 0x80000000u, {10, 0, 0, 2})
                      .record("node.cdn.test", 28, 60, v6)
                      .a("other.test", 60, {10, 9, 9, 9})
                      .record("node.cdn.test", 1, 60, {10, 8, 8, 8}, /*klass*/ 3)
                      .bytes();
    auto resolved = DNSMessage::resolvedAddresses(answer, "www.EXAMPLE.test");
    ASSERT_TRUE(resolved);
    // The names come back in lower case and in chain order, starting with the one asked for.
    EXPECT_EQ(resolved->names, (std::vector<std::string>{"www.example.test", "edge.cdn.test", "node.cdn.test"}));
    // A TTL with its top bit set, 0x80000000, is taken as 0. The addresses keep the order of their
    // records.
    EXPECT_EQ(addressTexts(*resolved), (std::vector<std::string>{"10.0.0.1/120", "10.0.0.2/0", "fd00::1/60"}));
}

TEST(DNSMessageResolved, RefusesWhatIsNotAGoodAnswer) {
    auto good = AnswerBuilder("a.test").a("@12", 60, {10, 0, 0, 1}).bytes();
    ASSERT_TRUE(DNSMessage::resolvedAddresses(good, "a.test"));

    struct Case {
        const char* name;
        ByteBuffer packet;
    };
    auto truncated = good;
    // The record still announces four data bytes, but only two are left.
    truncated.resize(truncated.size() - 2);
    auto loop = AnswerBuilder("a.test").bytes();
    // The header that remains still counts one question. The name put at offset 12 is a pointer to
    // offset 12, so following it without a limit would never end.
    loop.resize(12);
    loop.insert(loop.end(), {0xC0, 12, 0, 1, 0, 1});  // the question points at itself
    // The packet with "@250" is 40 bytes long, so its pointer leads outside. The NXDOMAIN and
    // REFUSED rows are readable responses that are turned down for their codes, 3 and 5.
    const Case cases[] = {
        {"short", ByteBuffer(11, 0)},
        {"a query", AnswerBuilder("a.test", 0x0100).bytes()},
        {"NXDOMAIN", AnswerBuilder("a.test", 0x8183).bytes()},
        {"REFUSED without a question", ByteBuffer{0x12, 0x34, 0x81, 0x85, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"truncated record", truncated},
        {"pointer loop", loop},
        {"pointer past the end", AnswerBuilder("a.test").record("@250", 1, 60, {10, 0, 0, 1}).bytes()},
    };
    for (const auto& c : cases) EXPECT_FALSE(DNSMessage::resolvedAddresses(c.packet, "a.test")) << c.name;

    // A CNAME loop ends the chain; addresses of names outside it are not taken.
    auto cycle =
        AnswerBuilder("a.test").cname("@12", 60, "b.test").cname("b.test", 60, "a.test").a("c.test", 60, {1, 2, 3, 4});
    auto resolved = DNSMessage::resolvedAddresses(cycle.bytes(), "a.test");
    // A readable answer without a usable address gives a result with an empty list, unlike the
    // refusals above.
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->names, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_TRUE(resolved->addresses.empty());
}

TEST(DNSMessageResolved, TheChainStartsAtTheNameAskedNotTheAnswersQuestion) {
    // An answer that brings another question teaches nothing about either name.
    auto forged = AnswerBuilder("bank.test").a("@12", 600, {10, 78, 0, 4}).bytes();
    // The record belongs to bank.test through its pointer. The chain starts at the name passed in,
    // so the record matches nothing and its name is not listed.
    auto resolved = DNSMessage::resolvedAddresses(forged, "notasked.x.test");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->names, std::vector<std::string>{"notasked.x.test"});
    EXPECT_TRUE(resolved->addresses.empty());
}

TEST(DNSMessageAnswersQuery, OnlyTheQueriesOwnIDAndQuestion) {
    const ByteBuffer query = kv::ext::makeSelfCheckQuery(0x1234, "Www.Example.Test");
    struct Case {
        const char* name;
        ByteBuffer answer;
        bool answers;
    };
    // The three ID rows differ from 0x1234 in both bytes, the low byte and the high byte, so
    // comparing half of it is not enough. Codes 1, 2, 4 and 5 may come without a question, but
    // only with no record attached. A success or NXDOMAIN says something about a name, so it has
    // to repeat the question.
    const Case cases[] = {
        {"the answer", AnswerBuilder("www.example.test").a("@12", 60, {10, 0, 0, 1}).bytes(), true},
        {"another case of the name", AnswerBuilder("WWW.EXAMPLE.TEST").bytes(), true},
        {"NXDOMAIN for it", AnswerBuilder("www.example.test", 0x8183).bytes(), true},
        {"another ID", AnswerBuilder("www.example.test", 0x8180, 0x4321).bytes(), false},
        {"another ID, its second byte only", AnswerBuilder("www.example.test", 0x8180, 0x1235).bytes(), false},
        {"another ID, its first byte only", AnswerBuilder("www.example.test", 0x8180, 0x1334).bytes(), false},
        {"another name", AnswerBuilder("bank.test").a("@12", 60, {10, 78, 0, 4}).bytes(), false},
        {"a longer name", AnswerBuilder("www.example.test.evil").bytes(), false},
        {"another type", AnswerBuilder("www.example.test", 0x8180, 0x1234, 28).bytes(), false},
        {"another class", AnswerBuilder("www.example.test", 0x8180, 0x1234, 1, 3).bytes(), false},
        {"not a response", AnswerBuilder("www.example.test", 0x0100).bytes(), false},
        {"no question", ByteBuffer{0x12, 0x34, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        // An error may come without the question.
        {"FORMERR without a question", ByteBuffer{0x12, 0x34, 0x81, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"SERVFAIL without a question", ByteBuffer{0x12, 0x34, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"NOTIMP without a question", ByteBuffer{0x12, 0x34, 0x81, 0x84, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"REFUSED without a question", ByteBuffer{0x12, 0x34, 0x81, 0x85, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"REFUSED for another ID", ByteBuffer{0x12, 0x35, 0x81, 0x85, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"NXDOMAIN without a question", ByteBuffer{0x12, 0x34, 0x81, 0x83, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"REFUSED without a question, with a record",
         ByteBuffer{0x12, 0x34, 0x81, 0x85, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1},
         false},
        {"a header only", ByteBuffer(11, 0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(DNSMessage::answersQuery(c.answer, query), c.answers) << c.name;

    // A query that does not parse is answered by its ID alone; one without an ID by anything.
    const ByteBuffer malformed{0x12, 0x34, 0x01, 0x00, 0, 0};
    EXPECT_TRUE(DNSMessage::answersQuery(AnswerBuilder("any.test").bytes(), malformed));
    EXPECT_FALSE(DNSMessage::answersQuery(AnswerBuilder("any.test", 0x8180, 0x9999).bytes(), malformed));
    // A single byte cannot hold an ID, which leaves nothing to check against.
    EXPECT_TRUE(DNSMessage::answersQuery(AnswerBuilder("any.test").bytes(), ByteBuffer{0x12}));
}
