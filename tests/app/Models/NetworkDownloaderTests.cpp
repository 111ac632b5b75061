// The downloader of remote profiles: its size cap and incomplete bodies.

#include "app/Models/ViewModelTestSupport.hpp"
#include "tests/support/MainScheduler.hpp"

#include <gtest/gtest.h>

using namespace kv::testing;
using namespace kv::testing::view_model;
using namespace std::chrono_literals;
using kv::app::ViewModel;

namespace {

// Runs one download to its end and hands back the DownloadError it throws, so that a test can
// check its text or its kind. A download that succeeds is recorded with ADD_FAILURE, which does
// not stop the test, so an error of kind other is still returned to let the caller go on.
kv::app::DownloadError downloadError(kv::app::NetworkDownloader& network, const std::string& url, std::size_t cap) {
    try {
        runAsync(network.get(url, 3s, cap, {}));
    } catch (const kv::app::DownloadError& e) {
        return e;
    }
    ADD_FAILURE() << "the download of " << url << " succeeded";
    return kv::app::DownloadError(kv::app::DownloadError::Kind::other, "");
}

}  // namespace

TEST(NetworkDownloaderTest, RefusesOversizedAndIncompleteBodies) {
    HttpFixture http;
    http.replies["/ok"] = {200, "12345"};
    http.replies["/big"] = {200, std::string(5000, 'x')};
    // One byte is sent, but 100 MiB are announced. With a cap of 1000 the one byte would fit, so
    // the refusal must come from the announced length.
    http.replies["/announced"] = {200, "x", false, 100 * 1024 * 1024};
    // The whole profile text is sent while 100 bytes more are announced, so the body looks usable
    // and only its length tells that it is incomplete.
    http.replies["/short"] = {200, kRemoteProfile, false, kRemoteProfile.size() + 100};
    kv::app::NetworkDownloader network(kv::testing::mainScheduler());

    const auto ok = runAsync(network.get(http.base() + "/ok", 3s, 5, {}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(asText(ok.body), "12345") << "a body of exactly the cap is accepted";
    EXPECT_EQ(std::string(downloadError(network, http.base() + "/big", 1000).what()), "response body too large");
    EXPECT_EQ(std::string(downloadError(network, http.base() + "/announced", 1000).what()), "response body too large");
    // The connection closed before the announced length arrived: a transfer error, not a profile.
    EXPECT_EQ(downloadError(network, http.base() + "/short", 1 << 20).kind(), kv::app::DownloadError::Kind::other);
    EXPECT_EQ(downloadError(network, "ftp://127.0.0.1/x", 1000).kind(), kv::app::DownloadError::Kind::other);
}

TEST(NetworkDownloaderTest, StopsReadingAtTheCapAndNeverHoldsMore) {
    // A 50 MB profile, announced in Content-Length or chunked without a length: the update
    // fails as a network error while the downloader never holds more than the cap of a
    // profile file, and the server is not read to its end.
    constexpr std::size_t kHuge = 50 * 1024 * 1024;
    // The two numbers say which counter must reach 1: the one for a length refused from the
    // headers, or the one for a body refused while it arrives.
    struct Case {
        const char* path;
        bool chunked;
        int refusedByLength;
        int refusedWhileStreaming;
    };
    for (const auto& c : {Case{"/announced.ppx", false, 1, 0}, Case{"/chunked.ppx", true, 0, 1}}) {
        SCOPED_TRACE(c.path);
        // A new server and a new model for each case keep the byte counts of one case out of the
        // other.
        HttpFixture http;
        http.replies[c.path] = {200, "", false, std::nullopt, kHuge, c.chunked};
        Model m;
        m.model.loadAvailableConfigs();
        m.model.setProfileRemoteURL(http.base() + c.path);
        std::string text;
        EXPECT_EQ(errorCase([&] { runAsync(m.model.updateProfileFromRemote(), 30s); }, &text),
                  ViewModel::ProfileError::Case::invalidData);
        EXPECT_EQ(text, "Network error: response body too large");
        EXPECT_EQ(m.model.lastUpdateStatus()->message, "Network error: response body too large");
        const auto& counters = m.network.counters();
        EXPECT_EQ(counters.refusedByLength, c.refusedByLength);
        EXPECT_EQ(counters.refusedWhileStreaming, c.refusedWhileStreaming);
        EXPECT_LE(counters.peakBodyBytes, kv::app::kMaxProfileFileSize);
        EXPECT_LE(counters.peakUnreadBytes, static_cast<std::size_t>(4 * kv::app::NetworkDownloader::kReadBufferSize))
            << "Qt's own buffer stays near its read buffer size";
        if (c.chunked)
            EXPECT_GT(counters.peakBodyBytes, kv::app::kMaxProfileFileSize / 2) << "read up to the cap";
        else
            EXPECT_EQ(counters.peakBodyBytes, 0u) << "refused at the headers";
        // The bound is loose, 25 MiB of 50, because a server may already have written bytes into
        // socket buffers that the client never reads.
        EXPECT_LT(http.sent[c.path], kHuge / 2) << "the transfer stopped near the cap";
        // substr(1) drops the leading slash, so "/announced.ppx" is looked for as "announced.ppx".
        // A refused download must leave no profile file behind.
        EXPECT_FALSE(std::filesystem::exists(m.profile(std::string(c.path).substr(1))));
    }

    // A streamed body of exactly the cap still arrives whole.
    HttpFixture http;
    // The size and the cap are both 307200 bytes, and no length is announced. The limit must
    // therefore be inclusive while streaming too, not only when the length is known beforehand.
    http.replies["/whole"] = {200, "", false, std::nullopt, 300 * 1024, true};
    kv::app::NetworkDownloader network(kv::testing::mainScheduler());
    const auto whole = runAsync(network.get(http.base() + "/whole", 3s, 300 * 1024, {}));
    EXPECT_EQ(whole.body.size(), 300u * 1024);
    EXPECT_EQ(network.counters().peakBodyBytes, 300u * 1024);
}
