/*
 * Checks how release versions are parsed and ordered, and how an update check turns a release
 * reply into a result and a message for the user. The version tests are pure calls, while the
 * others run the real check against a loopback HTTP server whose address is passed through an
 * environment variable. Most follow one path: script a reply, run the check, then inspect the
 * result or its message. The repository, program version and environment variable are
 * process-wide, so the fixture sets them before each test and clears them afterwards.
 */
#include "core/online/updater.h"

#include "core/settings/config.h"
#include "fakes/fake_http_server.h"
#include "support/json_io.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using support::json;

namespace {

struct Comparison {
    const char* current;
    const char* latest;
    // Sign of current against latest: -1 when latest is newer, 1 when it is older, 0 when they are
    // equal or either text cannot be read.
    int expected;
};

TEST(UpdaterVersions, ComparesAsReleaseNumbers) {
    // Parts compare as numbers, so 1.9.0 is below 1.10.0, and missing parts count as zero, so 1.1
    // equals 1.1.0. For one release the order is dev, a, b, rc, final, post. Unreadable texts such
    // as "latest" or "1..2" give 0, so they never look like an update.
    const Comparison cases[] = {
        {"1.1.0", "1.2.0", -1},        {"1.1.0", "1.1.0", 0},
        {"1.1.0", "1.1", 0},           {"1.2", "1.2.0", 0},
        {"1.9.0", "1.10.0", -1},       {"1.10.0", "1.9.0", 1},
        {"1.2.0rc1", "1.2.0", -1},     {"1.2.0a1", "1.2.0b1", -1},
        {"1.2.0b2", "1.2.0rc1", -1},   {"1.2.0a1", "1.2.0a2", -1},
        {"1.2.0.dev1", "1.2.0a1", -1}, {"1.2.0.dev1", "1.2.0", -1},
        {"1.2.0", "1.2.0.post1", -1},  {"1.2.0.post1", "1.2.0", 1},
        {"1.2.0rc1", "1.1.9", 1},      {"1.1.0", "", 0},
        {"1.1.0", "latest", 0},        {"", "1.2.0", 0},
        {"1.1.0", "1.2.0-beta", -1},   {"1.1.0", "1..2", 0},
        {"1.1.0", "1.2.0 x", 0},       {"1.1.0", "v1.2.0", -1},
        {"2.0.0", "10.0.0", -1},       {"1.1.0", "1.1.0.0.1", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updater::compare_versions(c.current, c.latest), c.expected)
            << c.current << " vs " << c.latest;
    }
}

TEST(UpdaterVersions, RejectsTextsThatAreNotVersions) {
    for (const char* bad : {"", "v", "1.", ".1", "abc", "1.2.3-", "1.2rc1x", "1,2"}) {
        EXPECT_FALSE(updater::parse_version(bad).has_value()) << bad;
    }
    // Blanks around a version are accepted, unlike the stray characters in the rejected texts
    // above.
    EXPECT_TRUE(updater::parse_version(" 1.2.3 ").has_value());
}

json release(const std::string& tag, const std::string& body = "", json assets = json::array(),
             const std::string& html = "https://example.test/release") {
    return {{"tag_name", tag}, {"body", body}, {"assets", assets}, {"html_url", html}};
}

// A loopback release service, and the repository setting pointing at it.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::reset_for_tests();
        // The server has to be running before its base URL can be put into the environment. A
        // fatal assertion stops the test here rather than letting it check against a dead address.
        ASSERT_TRUE(server.start());
        setenv("VELMORA_GITHUB_URL", server.base_url().c_str(), 1);
        config::GITHUB_REPO.set("owner/app");
        config::APP_VERSION.set("1.1.0");
    }
    void TearDown() override {
        // The variable belongs to the whole process and would send later tests to a server that no
        // longer exists.
        unsetenv("VELMORA_GITHUB_URL");
        config::reset_for_tests();
    }
    void serve(const json& value, int status = 200) {
        server.script("GET", "/repos/owner/app/releases/latest", fakes::Reply::json(value, status));
    }
    // Runs one check and also enforces the callback contract: called exactly once, before the
    // function returns, with the same version as the returned result. Tests going through this
    // helper get those checks for free.
    updater::CheckResult check() {
        int calls = 0;
        updater::CheckResult seen;
        auto result = updater::check_for_updates([&](const updater::CheckResult& r) {
            ++calls;
            seen = r;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.version, result.version);
        return result;
    }

    fakes::FakeHttpServer server;
};

TEST_F(UpdaterTest, AsksTheReleaseServiceOfTheConfiguredRepository) {
    serve(release("v1.2.0"));
    check();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/repos/owner/app/releases/latest");
    EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
    // Only presence is required here, so the wording of the agent string can change freely.
    EXPECT_FALSE(requests[0].header("User-Agent").empty());
}

TEST_F(UpdaterTest, NewerTagsOfferTheUpdateAndEqualOnesDoNot) {
    struct Case {
        const char* tag;
        bool has_update;
        const char* text;
    };
    // The prefix "v" or "V" and outer blanks are stripped before the version is shown. "v1.1"
    // equals the running 1.1.0, and "nightly" cannot be parsed; both count as up to date, not as
    // failures.
    const Case cases[] = {
        {"1.2.0", true, "A new version (1.2.0) is available.\n\nOpen download page?"},
        {"v1.2.0", true, "A new version (1.2.0) is available.\n\nOpen download page?"},
        {" V1.2.0 ", true, "A new version (1.2.0) is available.\n\nOpen download page?"},
        {"1.1.0", false, "You are running the latest version."},
        {"v1.1", false, "You are running the latest version."},
        {"1.0.9", false, "You are running the latest version."},
        {"nightly", false, "You are running the latest version."},
    };
    for (const auto& c : cases) {
        serve(release(c.tag));
        auto result = check();
        EXPECT_EQ(result.has_update, c.has_update) << c.tag;
        EXPECT_FALSE(result.failed) << c.tag;
        EXPECT_EQ(updater::result_message(result).text, c.text) << c.tag;
    }
}

TEST_F(UpdaterTest, ReleaseNotesAreCutAfterFiveHundredCharacters) {
    // 499 letters plus one "é" make 500 characters but 501 bytes in UTF-8, so a limit counted in
    // bytes would wrongly cut the first case. Adding "x" makes 501 characters: the first 500 stay
    // and an ellipsis follows.
    const std::string exact(499, 'n');
    struct Case {
        std::string body;
        std::string shown;
    };
    const Case cases[] = {
        {exact + "\u00e9", exact + "\u00e9"},
        {exact + "\u00e9" + "x", exact + "\u00e9" + "\u2026"},
        {"  notes \n", "notes"},
    };
    for (const auto& c : cases) {
        // With no assets and an empty page address there is nothing to open, so the message ends
        // with the notes and carries no download question.
        serve(release("1.2.0", c.body, json::array(), ""));
        auto message = updater::result_message(check());
        EXPECT_EQ(message.title, "Update available");
        EXPECT_FALSE(message.ask_to_open);
        EXPECT_EQ(message.text, "A new version (1.2.0) is available.\n\n" + c.shown);
    }
}

TEST_F(UpdaterTest, ChoosesThePlatformAssetElseTheReleasePage) {
    const std::string fragment = updater::current_platform_match();
    // The source archive comes first and must be passed over. The next name matches the platform
    // only when case is ignored, and it must win over the later exact match, because the first
    // match in list order is taken.
    const json assets = json::array({
        {{"name", "app-src.tar.gz"}, {"browser_download_url", "https://dl.test/src"}},
        {{"name", "App-1.2.0-" + std::string(fragment == "mac.zip"     ? "MAC.ZIP"
                                             : fragment == "win64.zip" ? "WIN64.ZIP"
                                                                       : "LINUX64.ZIP")},
         {"browser_download_url", "https://dl.test/first"}},
        {{"name", "again-" + fragment}, {"browser_download_url", "https://dl.test/second"}},
    });
    serve(release("1.2.0", "", assets));
    EXPECT_EQ(check().download_url, std::optional<std::string>("https://dl.test/first"));

    // No asset fits the platform here, so the release page address is used instead.
    serve(release("1.2.0", "", json::array({{{"name", "other.zip"}, {"browser_download_url", "https://x"}}}),
                  "https://example.test/page"));
    EXPECT_EQ(check().download_url, std::optional<std::string>("https://example.test/page"));
}

TEST_F(UpdaterTest, OnlyWebAddressesAreOffered) {
    // None of these has an http or https scheme, so no address is offered. The update itself is
    // still announced, only without the question about opening a page.
    for (const char* url :
         {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/y", "", "smb://host/share"}) {
        serve(release("1.2.0", "", json::array(), url));
        auto result = check();
        EXPECT_FALSE(result.download_url.has_value()) << url;
        auto message = updater::result_message(result);
        EXPECT_FALSE(message.ask_to_open) << url;
        EXPECT_EQ(message.text, "A new version (1.2.0) is available.") << url;
    }
    // The scheme is compared without regard to case, so upper-case HTTP still passes.
    serve(release("1.2.0", "", json::array(), "HTTP://example.test/x"));
    EXPECT_TRUE(check().download_url.has_value());
}

TEST_F(UpdaterTest, AFailedCheckSaysSoWithTheReason) {
    serve(json{{"message", "Not Found"}}, 404);
    auto not_found = check();
    EXPECT_TRUE(not_found.failed);
    auto message = updater::result_message(not_found);
    EXPECT_EQ(message.title, "Updates");
    EXPECT_EQ(message.text, "Could not check for updates.\n\n404 Not Found");

    // Status 200 alone is not success: a body that is not JSON must also be reported as a failed
    // check.
    server.script("GET", "/repos/", fakes::Reply::text("<html>", 200, "text/html"));
    auto not_json = check();
    EXPECT_TRUE(not_json.failed);
    EXPECT_NE(updater::result_message(not_json).text.find("Could not check for updates.\n\n"),
              std::string::npos);

    // Replaces the fixture's address in mid-test, which works because the check reads the variable
    // anew on each run.
    setenv("VELMORA_GITHUB_URL", fakes::unreachable_base_url().c_str(), 1);
    auto unreachable = check();
    EXPECT_TRUE(unreachable.failed);
    EXPECT_NE(unreachable.error.find("connection"), std::string::npos) << unreachable.error;
}

TEST_F(UpdaterTest, AnUnconfiguredRepositoryHasNothingAvailable) {
    // An empty name and this placeholder both mean that no repository is set. The address is then
    // empty and no request is sent, but the callback still runs and the result is not a failure.
    for (const char* repo : {"", "Your-Org/Your-Repo"}) {
        config::GITHUB_REPO.set(repo);
        EXPECT_EQ(updater::github_api_url(), "");
        auto result = check();
        EXPECT_FALSE(result.failed);
        EXPECT_EQ(updater::result_message(result).text, "You are running the latest version.");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdaterTest, AMissingProgramVersionCountsAsZero) {
    // compare_versions treats an empty text as unreadable and returns 0, so the check has to put
    // zero in its place beforehand for 0.0.1 to count as newer.
    config::APP_VERSION.set("");
    serve(release("0.0.1"));
    EXPECT_TRUE(check().has_update);
}

}  // namespace
