#pragma once

#include "support/json_io.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Asks the release service of the configured repository for its latest release
// and compares it with this program's version. Blocking; run it off the window thread.
namespace updater {

// A version as release numbers plus pre-, post- and development-release parts,
// ordered as Python packaging orders them (1.2.0rc1 < 1.2.0 < 1.2.0.post1).
struct Version {
    std::vector<long long> release;  // trailing zeros dropped, so 1.2 == 1.2.0
    // 0 = a, 1 = b, 2 = rc; none for a plain release.
    std::optional<int> pre_phase;
    long long pre_number = 0;
    std::optional<long long> post;
    std::optional<long long> dev;
};

// None when the text is not a valid version.
std::optional<Version> parse_version(std::string_view text);
// -1 when current is older, 1 when newer, 0 when equal or when either is not a version.
int compare_versions(std::string_view current, std::string_view latest);

// The fragment that names this platform's build among a release's assets.
std::string current_platform_match();
// The latest-release address, or "" when no repository is configured. The host
// is VELMORA_GITHUB_URL when set.
std::string github_api_url();

struct FetchResult {
    std::optional<support::json> release;  // a JSON object
    std::string error;                     // why there is none, "" when there is no address
};
FetchResult fetch_github_release(int timeout_seconds = 10);

struct CheckResult {
    bool has_update = false;
    bool failed = false;  // the check could not be made; error says why
    std::string error;
    std::string version;
    std::string release_notes;
    std::optional<std::string> download_url;  // only http and https addresses
};

// Reads a fetched release against the current version.
CheckResult evaluate_release(const support::json& release, std::string_view current_version);
CheckResult check_for_updates(const std::function<void(const CheckResult&)>& callback_ui = nullptr);

// What the window shows for a result: an information box, or a yes/no question
// whose yes opens download_url.
struct Message {
    std::string title;
    std::string text;
    bool ask_to_open = false;
};
Message result_message(const CheckResult& result);

}  // namespace updater
