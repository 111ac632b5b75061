// What the window says of a capture that runs without the kernel's help: read from the fields of
// the extension's status (never from its sentence), which are outside input.

#include "app/Models/Lifecycle/RulesNotice.hpp"
#include "platform/base/CaptureFacts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

// A fallback exists when processes are identified through /proc or when the scope covers all
// applications. The cases pair the fields with the expected kind and reason and with pieces of
// text the notice must contain.
TEST(CaptureFallback, TheNoticeComesFromTheFields) {
    using kv::CaptureFacts;
    using kv::app::CaptureFallback;
    using enum CaptureFacts::Identification;
    using enum CaptureFacts::Scope;
    using Kind = CaptureFallback::Kind;
    struct Case {
        const char* name;
        std::optional<CaptureFacts> facts;
        std::optional<CaptureFallback> fallback;
        std::vector<std::string> said;  // in the notice
    };
    // If both conditions hold, identification wins and only its reason is reported. An empty
    // reason is replaced by the fixed text "原因未知", so the notice never shows a blank one.
    const std::vector<Case> cases{
        {"an extension that sends no fields", std::nullopt, std::nullopt, {}},
        {"the kernel identifies and narrows", CaptureFacts{connectNotes, "", named, ""}, std::nullopt, {}},
        {"/proc, which also captures every application",
         CaptureFacts{proc, "no cgroup v2 (mount)", all, "no cgroup v2 (mount)"},
         CaptureFallback{Kind::identification, "no cgroup v2 (mount)"},
         {"/proc", "no cgroup v2 (mount)"}},
        {"/proc without a reason",
         CaptureFacts{proc, "", named, ""},
         CaptureFallback{Kind::identification, "原因未知"},
         {"原因未知"}},
        {"the scope refused",
         CaptureFacts{connectNotes, "", all, "refused (mark_named_connect4)"},
         CaptureFallback{Kind::scope, "refused (mark_named_connect4)"},
         {"refused (mark_named_connect4)", "所有应用的连接都被捕获"}},
        {"the scope refused without a reason",
         CaptureFacts{connectNotes, "", all, ""},
         CaptureFallback{Kind::scope, "原因未知"},
         {"原因未知"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fallback = kv::app::captureFallback(c.facts);
        EXPECT_EQ(fallback, c.fallback);
        // Without a fallback there is nothing to build a notice from, and the optional must not be
        // dereferenced.
        if (!fallback) continue;
        const auto notice = kv::app::captureFallbackNotice(*fallback);
        EXPECT_EQ(notice.level, kv::app::RulesNotice::Level::warning);
        for (const auto& part : c.said) EXPECT_NE(notice.message.find(part), std::string::npos) << notice.message;
    }
}

// The fields as the supervisor answers them, and as the extension sends them: what does not
// read is no fields at all; a reason is one bounded line.
TEST(CaptureFallback, TheFieldsAreReadAsOutsideInput) {
    using kv::CaptureFacts;
    using enum CaptureFacts::Identification;
    using enum CaptureFacts::Scope;
    // The line break in the first reason is deliberate: writing to JSON keeps it, while reading
    // turns it into a space.
    const CaptureFacts facts{proc, "no cgroup\nv2", all, "none"};
    const auto json = kv::toJson(facts);
    EXPECT_EQ(json, (nlohmann::json{{"identification", "proc"},
                                    {"identificationReason", "no cgroup\nv2"},
                                    {"scope", "all"},
                                    {"scopeReason", "none"}}));
    auto oneLine = facts;
    oneLine.identificationReason = "no cgroup v2";
    EXPECT_EQ(kv::captureFactsFrom(json), oneLine);
    // The notify message holds one field per line, so a raw line break in a reason would begin a
    // new field. The facts must still come back whole, in the one-line form, from among the other
    // fields.
    EXPECT_EQ(kv::notifiedCaptureFacts("READY=1\nSTATUS=x\n" + kv::notifyLines(facts)), oneLine);
    // The status sentence mentions /proc, but only the dedicated fields count.
    EXPECT_EQ(kv::notifiedCaptureFacts("READY=1\nSTATUS=进程识别: /proc (x)"), std::nullopt);
    // One unknown value voids the whole set, even though the scope alone would be readable.
    EXPECT_EQ(kv::notifiedCaptureFacts("X_KESTRELVANE_IDENTIFICATION=bpf\nX_KESTRELVANE_SCOPE=all"), std::nullopt);

    // Identification and scope must both be present as known strings, otherwise nothing is read. A
    // reason is less strict: one of the wrong type becomes empty and the rest survives. A long one
    // is cut to 512 characters; here "a", a space in place of the control character, and 510 times
    // "c".
    const struct {
        const char* name;
        nlohmann::json value;
        std::optional<CaptureFacts> read;
    } cases[] = {
        {"null (an older extension)", nullptr, std::nullopt},
        {"not an object", nlohmann::json::array({"proc", "all"}), std::nullopt},
        {"no scope", {{"identification", "proc"}}, std::nullopt},
        {"an unknown identification", {{"identification", "bpf"}, {"scope", "all"}}, std::nullopt},
        {"an identification of another kind", {{"identification", 1}, {"scope", "all"}}, std::nullopt},
        {"a reason of another kind",
         {{"identification", "proc"}, {"identificationReason", 5}, {"scope", "named"}},
         CaptureFacts{proc, "", named, ""}},
        {"a long reason with control characters",
         {{"identification", "connect-notes"}, {"scope", "all"}, {"scopeReason", "a\x1b" + std::string(5000, 'c')}},
         CaptureFacts{connectNotes, "", all, "a " + std::string(510, 'c')}},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::captureFactsFrom(c.value), c.read) << c.name;
}

}  // namespace
