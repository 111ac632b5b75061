// A real browser under the capture: headless Chromium in the test's namespace (and a cgroup of
// the test's own, which the extension's connect-time program watches), against the real
// extension, dnsmasq and microsocks. Rules that name Chromium refuse its QUIC at once and
// proxy its page over TCP; a profile that names another application leaves Chromium's
// happy eyeballs as they are without the capture. Timings are taken inside the page
// (performance.now()), so the browser's slow start on a loaded machine does not count.

#include "extension/DNSNamespaceFixture.hpp"
#include "extension/RemoteDNSTestSupport.hpp"

#include "tests/support/Cgroup.hpp"
#include "tests/support/Files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>

namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::testing::pollUntil;
using S = kv::ProviderCommunicationSelectors;

constexpr const char* kBlockedAddress = "10.77.0.30";
constexpr const char* kProxiedAddress = "10.77.0.31";
constexpr const char* kDualAddress = "10.77.0.32";
// A global IPv6 address: sorted before IPv4 (a unique local one would come after it).
constexpr const char* kDeadAddress = "2001:db8:dead::2";

const std::vector<std::string> kRecords = {
    "--host-record=blocked.test,10.77.0.30,600",
    "--host-record=proxied.test,10.77.0.31,600",
    "--host-record=dual.test,10.77.0.32,2001:db8:dead::2,600",
    "--local-ttl=600",
};

/// An HTTPS server for proxied.test on port 443 that advertises HTTP/3 (Alt-Svc) on every
/// answer. Its page loads six images of its own origin (new requests, which may go over
/// QUIC once it is advertised) and one of blocked.test, whose outcome and time the title
/// tells: "failed 62" (ms after the page's script ran).
const char* const kHttpsServer =
    "import http.server, ssl, sys\n"
    "address, cert, key = sys.argv[1:4]\n"
    "PAGE = (b'<html><head><title>waiting</title><script>var t0 = performance.now();'\n"
    "        b'function done(what) { document.title = what + \" \" + Math.round(performance.now() - t0); }'\n"
    "        b'</script></head><body><p>proxied page</p>'\n"
    "        b'<img src=\"https://blocked.test/q.png\" onload=\"done(\\'loaded\\')\" onerror=\"done(\\'failed\\')\">'\n"
    "        + b''.join(b'<img src=\"/i%d.png\">' % i for i in range(6)) + b'</body></html>')\n"
    "class Handler(http.server.BaseHTTPRequestHandler):\n"
    "    protocol_version = 'HTTP/1.1'\n"
    "    def do_GET(self):\n"
    "        body = PAGE if self.path == '/' else b'x'\n"
    "        self.send_response(200)\n"
    "        self.send_header('Content-Type', 'text/html' if self.path == '/' else 'image/png')\n"
    "        self.send_header('Alt-Svc', 'h3=\":443\"; ma=3600')\n"
    "        self.send_header('Content-Length', str(len(body)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(body)\n"
    "    def log_message(self, *args):\n"
    "        pass\n"
    "server = http.server.ThreadingHTTPServer((address, 443), Handler)\n"
    "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
    "context.load_cert_chain(cert, key)\n"
    "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
    "server.serve_forever()\n";

/// A page that loads `url` as a script and tells in its title how that went and when.
std::string timingPage(const std::string& url) {
    const std::string html =
        "<html><head><title>waiting</title><script>var t0 = performance.now();"
        "function done(what) { document.title = what + ' ' + Math.round(performance.now() - t0); }"
        "</script><script src='" +
        url + "' onload=\"done('loaded')\" onerror=\"done('failed')\"></script></head></html>";
    std::string encoded = "data:text/html,";
    for (unsigned char c : html) {
        if (std::isalnum(c) || c == ' ' || c == '.' || c == '/' || c == ':' || c == '=')
            encoded += static_cast<char>(c);
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

/// The page's title as the timing page and the HTTPS server's page set it: what happened
/// ("loaded", "failed", "waiting") and the milliseconds it took.
struct Outcome {
    std::string what;
    int ms = -1;
};
Outcome outcomeOf(const std::string& dom) {
    const auto open = dom.find("<title>");
    const auto close = dom.find("</title>");
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    const auto title = dom.substr(open + 7, close - open - 7);
    const auto space = title.find(' ');
    if (space == std::string::npos) return {title, -1};
    return {title.substr(0, space), std::atoi(title.c_str() + space + 1)};
}

/// A UDP port that only counts what reaches it.
class DatagramCounter {
public:
    DatagramCounter(kv::testing::NamespaceThread& thread, const std::string& address, std::uint16_t port)
        : fd_(thread.call([&] {
              const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
              sockaddr_in to{};
              to.sin_family = AF_INET;
              to.sin_port = htons(port);
              ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
              if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                  ::close(fd);
                  return -1;
              }
              return fd;
          })) {}
    ~DatagramCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    DatagramCounter(const DatagramCounter&) = delete;
    DatagramCounter& operator=(const DatagramCounter&) = delete;

    bool ok() const { return fd_ >= 0; }
    /// Datagrams that arrived since the last call (a sender on this machine has delivered
    /// its datagrams by the time it has exited).
    int take() {
        char buffer[2048];
        int n = 0;
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++n;
        return n;
    }

private:
    int fd_;
};

class BrowserCapture : public kv::testing::DNSNamespaceTest {
protected:
    void SetUp() override {
        enterNamespace({"chromium", "dnsmasq", "microsocks", "openssl", "python3", "nft"});
        if (IsSkipped() || HasFatalFailure()) return;
        std::string reason;
        cgroup_ = kv::testing::TestCgroup::create(reason);
        if (!cgroup_) GTEST_SKIP() << reason;
        ns_->setCgroup(cgroup_->wrap({}));
        for (const char* address : {"10.77.0.30/32", "10.77.0.31/32", "10.77.0.32/32"})
            ASSERT_EQ(ns_->exec({"ip", "addr", "add", address, "dev", "v1"}).exitCode, 0);
        startDnsmasq(kRecords);
        ASSERT_TRUE(pollUntil([&] { return dig({"proxied.test"}).output == "10.77.0.31\n"; }))
            << "dnsmasq did not answer";
        ASSERT_NO_FATAL_FAILURE(startSocks(""));
        // Connections and UDP sockets of the processes in the test's group are judged by the
        // extension's program there.
        ASSERT_NO_FATAL_FAILURE(startExtension({{"KV_EXT_IDENTITY_CGROUP", cgroup_->path()}}, true));
    }

    void TearDown() override {
        DNSNamespaceTest::TearDown();
        cgroup_.reset();
    }

    /// Loads the profile with one proxy (microsocks) and these rules, and starts the capture.
    void capture(const std::string& rules) {
        const auto profile =
            kv::testing::dnsProfileXML("", kv::testing::socksProxyXML("ns", kProxyAddress, kProxyPort), rules);
        ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(profile)}));
        auto started = control(R"({"command":"start"})");
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no reply");
    }

    static std::string rule(const std::string& name, const std::string& action, const std::string& applications,
                            const std::string& targets) {
        auto xml = kv::testing::dnsRuleXML(name, action, targets);
        xml.replace(xml.find("<Action>"), 0, "<Applicaitons>" + applications + "</Applicaitons>");
        return xml;
    }

    /// The log line that says whether the capture is narrowed to the rules' applications;
    /// nothing when it is.
    std::optional<std::string> notNarrowed() {
        std::optional<std::string> why;
        const bool told = app_->waitFor([&] {
            for (const auto& record : app_->logs) {
                if (record.message.starts_with("capture: only the connections of the applications")) return true;
                if (record.message.starts_with("capture: every application's connections are captured") ||
                    record.message.starts_with("capture: the kernel cannot tell apart the applications")) {
                    why = record.message;
                    return true;
                }
            }
            return false;
        });
        if (!told) return std::string("the extension did not say whether it narrows the capture");
        return why;
    }

    /// Chromium, headless, with a profile of its own, that talks to nothing but what the page
    /// names; the page's DOM once it has loaded. Skips the test when Chromium does not start.
    std::string browse(const std::string& url, std::vector<std::string> flags = {}) {
        const auto home = dir_ / ("home" + std::to_string(++runs_));
        std::vector<std::string> argv{"env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "XDG_CACHE_HOME=" + (home / "cache").string(), "chromium", "--headless=new",
                                      "--no-sandbox", "--user-data-dir=" + (home / "profile").string(), "--disable-gpu",
                                      "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync", "--disable-default-apps",
                                      "--disable-extensions", "--disable-domain-reliability", "--disable-breakpad",
                                      "--no-pings", "--metrics-recording-only",
                                      // The page's servers have private addresses: no local
                                      // network checks, which would refuse them to a data: page.
                                      "--disable-features=OptimizationHints,MediaRouter,Translate,"
                                      "CertificateTransparencyComponentUpdater,DialMediaRouteProvider,"
                                      "AutofillServerCommunication,LocalNetworkAccessChecks,"
                                      "BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,"
                                      "PrivateNetworkAccessRespectPreflightResults",
                                      "--timeout=30000"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back("--dump-dom");
        argv.push_back(url);
        auto run = ns_->exec(argv, 60s);
        const auto begin = run.output.find("<html");
        const auto end = run.output.rfind("</html>");
        if (begin == std::string::npos || end == std::string::npos || end < begin) {
            lastOutput_ = run.output.size() > 2000 ? run.output.substr(run.output.size() - 2000) : run.output;
            return {};
        }
        return run.output.substr(begin, end + 7 - begin);
    }

    kv::testing::TempDir dir_{"kv-browser"};
    std::unique_ptr<kv::testing::TestCgroup> cgroup_;
    std::string lastOutput_;
    int runs_ = 0;
};

TEST_F(BrowserCapture, RulesThatNameChromiumRefuseItsQuicAndProxyItsPageOverTcp) {
    // proxied.test's HTTPS server, with a certificate Chromium is told to accept as valid
    // (Alt-Svc is ignored over a connection with a certificate error).
    auto made = ns_->exec({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=proxied.test",
                           "-addext", "subjectAltName=DNS:proxied.test,DNS:blocked.test", "-days", "1", "-keyout",
                           (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()},
                          30s);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto spki = kv::testing::runCommand(
        {"sh", "-c",
         "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
         "base64",
         (dir_ / "cert.pem").string()});
    ASSERT_EQ(spki.exitCode, 0) << spki.output;
    const auto pin = spki.output.substr(0, spki.output.find('\n'));
    kv::testing::NamespacedProcess https(ns_->name(), {},
                                         {"/usr/bin/python3", "-c", kHttpsServer, kProxiedAddress,
                                          (dir_ / "cert.pem").string(), (dir_ / "key.pem").string()});
    // Python starts slowly on a loaded machine.
    ASSERT_TRUE(pollUntil([&] { return canConnect(kProxiedAddress, 443); }, 60s)) << "the HTTPS server did not start";
    DatagramCounter blockedQuic(*thread_, kBlockedAddress, 443), proxiedQuic(*thread_, kProxiedAddress, 443);
    ASSERT_TRUE(blockedQuic.ok() && proxiedQuic.ok());
    const std::vector<std::string> flags{"--enable-quic", "--origin-to-force-quic-on=blocked.test:443",
                                         "--ignore-certificate-errors-spki-list=" + pin};

    // Without the capture Chromium sends QUIC to both hosts: forced to blocked.test, and to
    // proxied.test once its answers advertise it. blocked.test's datagrams are lost: the
    // image fails only when Chromium gives up.
    auto dom = browse("https://proxied.test/", flags);
    if (dom.empty()) GTEST_SKIP() << "Chromium did not load a page: " << lastOutput_;
    ASSERT_NE(dom.find("proxied page"), std::string::npos) << dom;
    const auto lost = outcomeOf(dom);
    EXPECT_EQ(lost.what, "failed") << dom;
    EXPECT_GT(blockedQuic.take(), 0) << "Chromium sent no QUIC to blocked.test: the check below shows nothing";
    EXPECT_GT(proxiedQuic.take(), 0) << "Chromium sent no QUIC to proxied.test: the check below shows nothing";

    capture(rule("Quic", "<type>Block</type>", "chromium", "blocked.test") +
            rule("Web", "<type>Proxy</type>ns", "chromium", "proxied.test"));
    dom = browse("https://proxied.test/", flags);
    ASSERT_NE(dom.find("proxied page"), std::string::npos) << (dom.empty() ? lastOutput_ : dom);
    const auto refused = outcomeOf(dom);
    EXPECT_EQ(refused.what, "failed") << dom;
    EXPECT_GE(refused.ms, 0) << dom;
    EXPECT_LT(refused.ms, 1000) << "QUIC to a blocked host fails at once";
    EXPECT_EQ(blockedQuic.take(), 0) << "a QUIC datagram reached the blocked host";
    EXPECT_EQ(proxiedQuic.take(), 0) << "a QUIC datagram reached the proxied host";
    std::cout << fmt::format("forced QUIC to a blocked host fails after {} ms without the capture, {} ms with it\n",
                             lost.ms, refused.ms);

    // The page came through the proxy, over TCP.
    std::optional<kv::ProxyConnection> row;
    EXPECT_TRUE(app_->waitFor([&] {
        for (const auto& push : app_->stats)
            for (const auto& connection : push.connections)
                if (connection.destination == std::string(kProxiedAddress) + ":443") row = connection;
        return row.has_value();
    })) << "no statistics row for proxied.test";
    if (row) {
        EXPECT_EQ(row->ruleName, "Web");
        EXPECT_EQ(row->source, "chromium");
        EXPECT_EQ(row->proxy, std::string(kProxyAddress) + ":" + std::to_string(kProxyPort));
    }
}

TEST_F(BrowserCapture, HappyEyeballsOfAnApplicationNoRuleNamesAreLeftAlone) {
    // dual.test: its IPv6 address drops every connection request, its IPv4 address answers.
    ASSERT_EQ(ns_->exec({"ip", "addr", "add", std::string(kDeadAddress) + "/128", "dev", "lo", "nodad"}).exitCode, 0);
    auto drop = ns_->exec({"nft",
                           "add table inet kvdead; add chain inet kvdead in { type filter hook input priority "
                           "0; }; add rule inet kvdead in ip6 daddr 2001:db8:dead::2 counter drop"});
    ASSERT_EQ(drop.exitCode, 0) << drop.output;
    auto& server = startServer({asio::ip::make_address(kDualAddress), 8080});
    const auto page = timingPage("http://dual.test:8080/");

    auto before = browse(page);
    if (before.empty()) GTEST_SKIP() << "Chromium did not load a page: " << lastOutput_;
    const auto off = outcomeOf(before);
    ASSERT_EQ(off.what, "loaded") << before;
    const auto connectionsOff = server.connections();
    ASSERT_GT(connectionsOff, 0u);

    // Every connection of curl is proxied; Chromium is no rule's.
    capture(rule("Curl", "<type>Proxy</type>ns", "curl", ""));
    if (auto why = notNarrowed()) GTEST_SKIP() << *why;
    // Chromium connects over IPv4 first when the AAAA answer comes late: the run that counts is
    // one whose IPv6 connection request reached the dead address (and was dropped there).
    auto dropped = [&] {
        const auto listing = ns_->exec({"nft", "list", "table", "inet", "kvdead"}).output;
        const auto at = listing.find("packets ");
        return at == std::string::npos ? 0 : std::atoi(listing.c_str() + at + 8);
    };
    Outcome on;
    bool triedIPv6 = false;
    for (int attempt = 0; attempt < 3 && !triedIPv6; ++attempt) {
        const auto droppedBefore = dropped();
        const auto connectionsBefore = server.connections();
        auto during = browse(page);
        on = outcomeOf(during);
        ASSERT_EQ(on.what, "loaded") << (during.empty() ? lastOutput_ : during);
        EXPECT_GT(server.connections(), connectionsBefore) << "loaded over IPv4";
        triedIPv6 = dropped() > droppedBefore;
    }
    EXPECT_TRUE(triedIPv6) << "Chromium never tried the IPv6 address first";
    EXPECT_GE(on.ms, 0);
    EXPECT_LT(on.ms, 1500) << "a dead IPv6 address delays the page only by the fallback";
    std::cout << fmt::format("dual-stack name, dead IPv6: loaded after {} ms without the capture, {} ms with it\n",
                             off.ms, on.ms);
    std::lock_guard lock(app_->mutex);
    for (const auto& push : app_->stats)
        for (const auto& connection : push.connections)
            if (connection.destination.ends_with(":8080"))
                ADD_FAILURE() << "a connection of " << connection.source << " to " << connection.destination
                              << " was captured";
}

}  // namespace
