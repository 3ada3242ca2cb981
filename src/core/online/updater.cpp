/*
 * Decides whether a repository's latest release is newer than this program and words the answer
 * for a box. check_for_updates drives the path: fetch_github_release requests the address from
 * github_api_url, evaluate_release reads tag, notes and download address out of the JSON, and
 * compare_versions judges the tag. Version texts pass through a small cursor parser whose result
 * becomes a sort key. Failures travel as texts in the result structs, and no state is kept between
 * calls.
 */
#include "core/online/updater.h"

#include "core/settings/config.h"
#include "support/http.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <tuple>

namespace updater {

namespace {

namespace http = support::http;
namespace text = support::text;

const char* const DEFAULT_API_HOST = "https://api.github.com";
const char* const PLACEHOLDER_REPO = "Your-Org/Your-Repo";
const size_t NOTES_LIMIT = 500;

// A cursor over the lower-cased version text.
struct Reader {
    std::string_view s;
    size_t pos = 0;

    bool done() const { return pos >= s.size(); }
    bool digit() const { return !done() && std::isdigit(static_cast<unsigned char>(s[pos])); }
    bool take(std::string_view word) {
        if (s.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    }
    bool take_separator() {
        if (!done() && (s[pos] == '.' || s[pos] == '-' || s[pos] == '_')) {
            ++pos;
            return true;
        }
        return false;
    }
    // Gives none without a digit at the cursor. The bound is tested before another digit is added,
    // so the value cannot pass 10^13 + 9 and overflow. On that failure the cursor stops inside the
    // digits, and callers give up or reset it.
    std::optional<long long> number() {
        if (!digit()) return std::nullopt;
        long long value = 0;
        while (digit()) {
            if (value > 1'000'000'000'000LL) return std::nullopt;  // absurd, not a version
            value = value * 10 + (s[pos++] - '0');
        }
        return value;
    }
};

// Tries a suffix introduced by an optional separator; restores the cursor when
// the word is not there.
template <class F>
bool suffix(Reader& r, std::initializer_list<std::string_view> words, F&& on_number) {
    // The separator is given back with the word: for "1.0.post1" the pre-release try takes the
    // dot, finds no word and must leave ".post1" whole for the next try.
    const size_t start = r.pos;
    r.take_separator();
    for (std::string_view word : words) {
        if (r.take(word)) {
            const size_t after_word = r.pos;
            r.take_separator();
            auto n = r.number();
            // A separator with no number after it may open the next suffix: in "1.0rc.dev2" the
            // cursor returns to just after "rc", the number counts as 0, and ".dev2" can still be
            // read.
            if (!n) r.pos = after_word;
            on_number(word, n.value_or(0));
            return true;
        }
    }
    r.pos = start;
    return false;
}

bool is_web_address(std::string_view url) {
    const std::string lowered = text::lower(url.substr(0, 8));
    return lowered.rfind("http://", 0) == 0 || lowered.rfind("https://", 0) == 0;
}

std::string string_field(const support::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace

// Reads an optional "v", dotted numbers, then the suffixes in fixed order, and the whole text must
// be used up. "v1.2.0-rc1" gives release {1, 2}, phase 2, number 1; "1.2-beta-x" gives none
// because "-x" is left over.
std::optional<Version> parse_version(std::string_view raw) {
    const std::string lowered = text::lower(text::strip(raw));
    Reader r{lowered};
    r.take("v");
    Version v;
    while (true) {
        auto n = r.number();
        if (!n) return std::nullopt;
        v.release.push_back(*n);
        // The dot is taken only when a digit follows, so "1.2.dev3" ends the loop before ".dev3",
        // and the last dot of "1.2." stays unread and fails the end check.
        if (r.pos + 1 < r.s.size() && r.s[r.pos] == '.' &&
            std::isdigit(static_cast<unsigned char>(r.s[r.pos + 1])))
            ++r.pos;
        else
            break;
    }
    // Longer words first so "rc" is not read as a bare "c".
    suffix(r, {"alpha", "beta", "preview", "pre", "rc", "a", "b", "c"},
           [&](std::string_view word, long long n) {
               v.pre_phase = word[0] == 'a' ? 0 : word[0] == 'b' ? 1 : 2;
               v.pre_number = n;
           });
    suffix(r, {"post", "rev", "r"}, [&](std::string_view, long long n) { v.post = n; });
    suffix(r, {"dev"}, [&](std::string_view, long long n) { v.dev = n; });
    if (!r.done()) return std::nullopt;
    while (!v.release.empty() && v.release.back() == 0) v.release.pop_back();
    return v;
}

int compare_versions(std::string_view current, std::string_view latest) {
    auto a = parse_version(current);
    auto b = parse_version(latest);
    if (!a || !b) return 0;
    // Sort keys: a development release of a plain release sorts before its
    // pre-releases; a plain release after them.
    auto key = [](const Version& v) {
        long long pre_phase = v.pre_phase ? *v.pre_phase : 3;
        if (!v.pre_phase && !v.post && v.dev) pre_phase = -1;
        const long long post = v.post ? *v.post : -1;
        // A missing dev part outranks a parsed number, so 1.2rc1.dev4 sorts before 1.2rc1. A
        // missing post part is -1 because post0 is a real, later release.
        const long long dev = v.dev ? *v.dev : (1LL << 62);
        // With release {1, 2}, the next three fields are -1, 0, -1 for 1.2.dev1; 2, 1, -1 for
        // 1.2rc1; 3, 0, -1 for 1.2; and 3, 0, 0 for 1.2.post0, which sorts them in that order.
        return std::make_tuple(v.release, pre_phase, v.pre_phase ? v.pre_number : 0, post, dev);
    };
    const auto ka = key(*a);
    const auto kb = key(*b);
    if (ka < kb) return -1;
    if (kb < ka) return 1;
    return 0;
}

std::string current_platform_match() {
#if defined(_WIN32)
    return "win64.zip";
#elif defined(__APPLE__)
    return "mac.zip";
#else
    return "linux64.zip";
#endif
}

std::string github_api_url() {
    const std::string repo = config::GITHUB_REPO.get();
    if (repo.empty() || repo == PLACEHOLDER_REPO) return "";
    return http::strip_trailing_slash(http::env_url("GITHUB", DEFAULT_API_HOST)) + "/repos/" + repo +
           "/releases/latest";
}

FetchResult fetch_github_release(int timeout_seconds) {
    FetchResult result;
    const std::string url = github_api_url();
    if (url.empty()) return result;
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/vnd.github+json"},
                       {"User-Agent", "Velmora/" + config::APP_VERSION.get()},
                       {"X-GitHub-Api-Version", "2022-11-28"}};
    request.connect_timeout_ms = timeout_seconds * 1000L;
    request.total_timeout_ms = timeout_seconds * 1000L;
    request.max_body_bytes = size_t(8) * 1024 * 1024;
    const http::Response response = http::perform(request);
    if (!response.ok()) {
        // A transport failure is told by its own text. Otherwise status and reason are joined, and
        // the strip drops the trailing space left by an empty reason.
        result.error = response.transport_ok
                           ? text::strip(std::to_string(response.status) + " " + response.reason)
                           : response.error;
        return result;
    }
    auto parsed = support::parse_json(response.body);
    if (!parsed || !parsed->is_object()) {
        result.error = "The release service's answer is not a JSON object.";
        return result;
    }
    result.release = std::move(*parsed);
    return result;
}

CheckResult evaluate_release(const support::json& release, std::string_view current_version) {
    CheckResult result;
    std::string tag = text::strip(string_field(release, "tag_name"));
    // "v1.4.0" becomes "1.4.0". When the tag is empty or holds nothing but v letters, the search
    // gives npos and the min turns that into erasing the whole tag.
    tag.erase(0, std::min(tag.find_first_not_of("vV"), tag.size()));
    result.version = tag;
    result.release_notes = text::strip(string_field(release, "body"));

    std::string url;
    const std::string fragment = current_platform_match();
    auto assets = release.find("assets");
    if (assets != release.end() && assets->is_array()) {
        for (const auto& asset : *assets) {
            if (!asset.is_object()) continue;
            if (text::contains(text::lower(string_field(asset, "name")), fragment)) {
                url = string_field(asset, "browser_download_url");
                break;
            }
        }
    }
    if (url.empty()) url = string_field(release, "html_url");
    if (!url.empty() && is_web_address(url)) result.download_url = url;

    // A tag or current version that does not parse compares as 0 and so counts as no update.
    result.has_update = compare_versions(current_version, result.version) == -1;
    return result;
}

// The callback runs on the calling thread before the return, after failures too. With no
// repository configured the result keeps its defaults, neither failed nor an update.
CheckResult check_for_updates(const std::function<void(const CheckResult&)>& callback_ui) {
    CheckResult result;
    FetchResult fetched = fetch_github_release();
    if (fetched.release) {
        std::string current = config::APP_VERSION.get();
        // An empty text would not parse and would hide updates; "0.0.0" parses to an empty release
        // list, which sorts below 0.0.1.
        if (current.empty()) current = "0.0.0";
        result = evaluate_release(*fetched.release, current);
    } else if (!fetched.error.empty()) {
        result.failed = true;
        result.error = fetched.error;
    }
    if (callback_ui) callback_ui(result);
    return result;
}

Message result_message(const CheckResult& result) {
    if (result.failed) {
        std::string message = "Could not check for updates.";
        if (!result.error.empty()) message += "\n\n" + result.error;
        return {"Updates", message, false};
    }
    if (!result.has_update || result.version.empty())
        return {"Updates", "You are running the latest version.", false};
    std::string message = "A new version (" + result.version + ") is available.";
    if (!result.release_notes.empty()) {
        message += "\n\n" + text::slice(result.release_notes, 0, NOTES_LIMIT);
        // Notes of length 500 are shown whole without the ellipsis; at 501 they are cut to 500 and
        // get it.
        if (text::length(result.release_notes) > NOTES_LIMIT) message += "\u2026";
    }
    if (result.download_url) return {"Update available", message + "\n\nOpen download page?", true};
    return {"Update available", message, false};
}

}  // namespace updater
