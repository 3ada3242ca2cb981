/*
 * Runs one HTTP exchange per call on a libcurl that is loaded at run time, and holds the URL and
 * form encoding helpers beside it. perform() takes the thread's chain of abort scopes, sets up an
 * easy handle and lets run_transfer() drive it, while on_header() and on_body() fill the Response
 * through a shared Capture. A failed transfer comes back as a Response with transport_ok false and
 * an error text. The abort chain is a per-thread linked list that AbortScope objects push and pop,
 * so a scope must end on the thread that opened it, innermost first.
 */
#include "support/http.h"

#include "support/shared_library.h"
#include "support/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

namespace support::http {

namespace {

// libcurl, loaded with the first transfer. Linked directly it and the
// libraries it brings (TLS, LDAP, Kerberos, SSH, IDN) make up a good part of
// the program's start, which often needs no network at all; loaded here its
// symbols stay out of the global scope.
struct CurlApi {
    // decltype takes the signatures from the curl header without referring to the symbols
    // themselves, so these pointers create no link-time need for the library. Calls have to go
    // through them; naming a curl function directly would bring that need back.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    std::string error;  // why the library cannot be used; empty when it can
};

CurlApi load_curl() {
    // Static, so that the object behind the bound pointers is not destroyed when this function
    // returns its copy of them.
    static const SharedLibrary library("libcurl.so.4");
    CurlApi api;
    library.bind("curl_global_init", api.global_init, api.error);
    library.bind("curl_easy_init", api.easy_init, api.error);
    library.bind("curl_easy_setopt", api.easy_setopt, api.error);
    library.bind("curl_easy_getinfo", api.easy_getinfo, api.error);
    library.bind("curl_easy_strerror", api.easy_strerror, api.error);
    library.bind("curl_easy_cleanup", api.easy_cleanup, api.error);
    library.bind("curl_slist_append", api.slist_append, api.error);
    library.bind("curl_slist_free_all", api.slist_free_all, api.error);
    library.bind("curl_multi_init", api.multi_init, api.error);
    library.bind("curl_multi_add_handle", api.multi_add_handle, api.error);
    library.bind("curl_multi_perform", api.multi_perform, api.error);
    library.bind("curl_multi_poll", api.multi_poll, api.error);
    library.bind("curl_multi_info_read", api.multi_info_read, api.error);
    library.bind("curl_multi_remove_handle", api.multi_remove_handle, api.error);
    library.bind("curl_multi_cleanup", api.multi_cleanup, api.error);
    // The error is tested first because global_init may be called only once the binding has
    // succeeded.
    if (api.error.empty() && api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        api.error = "libcurl did not start";
    return api;
}

// Loaded and started once, by the first transfer of any thread.
const CurlApi& curl_api() {
    // The language serialises the initialisation of a local static, so threads that arrive
    // together wait for one load. A failed load is kept too: later transfers get the same error
    // without another try.
    static const CurlApi api = load_curl();
    return api;
}

// Returns a view into the caller's text, so the result is valid only as long as that text. Line
// ends are cut at the back only, where a raw header line carries its CR LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The innermost AbortScope of this thread; each links to the one around it.
thread_local const AbortScope* current_abort = nullptr;

// How long a transfer waits on its sockets before it looks at its abort flag again.
constexpr int ABORT_POLL_MS = 50;

// What the two libcurl callbacks share for one transfer. perform() keeps it on its stack, which is
// enough because the callbacks run inside run_transfer().
struct Capture {
    Response* response;
    size_t max_body = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* capture = static_cast<Capture*>(user);
    const size_t bytes = size * count;
    // Checked before the append, so the stored body never passes the limit. With a limit of 100
    // and 90 bytes stored, 10 more are taken, while 11 are refused whole. A limit of 0 skips the
    // check.
    if (capture->max_body && capture->response->body.size() + bytes > capture->max_body) {
        capture->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    capture->response->body.append(data, bytes);
    return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* capture = static_cast<Capture*>(user);
    // libcurl passes one header line per call, without a terminating zero, so the view is built
    // from the length.
    std::string_view line = trim(std::string_view(data, size * count));
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line (after "100 Continue" or an interim reply) starts a new header block.
        capture->response->headers.clear();
        capture->response->reason.clear();
        // "HTTP/1.1 404 Not Found" is cut after the first space to "404 Not Found" and after the
        // next one to "Not Found". A line without a phrase leaves the reason empty, and perform()
        // then fills in the standard one.
        auto first = line.find(' ');
        if (first != std::string_view::npos) {
            auto rest = line.substr(first + 1);
            auto second = rest.find(' ');
            if (second != std::string_view::npos)
                capture->response->reason = std::string(trim(rest.substr(second + 1)));
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        capture->response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

// Builds the text for a failed transfer from libcurl's general message and the detail of the error
// buffer, if there is one. The leading "timeout" or "connection" is part of what Response promises
// about its error, so a new wording has to keep one of them.
std::string transport_error(const CurlApi& api, CURLcode code, const char* detail) {
    std::string text = api.easy_strerror(code);
    std::string extra = detail ? std::string(trim(detail)) : std::string();
    if (code == CURLE_OPERATION_TIMEDOUT) return "timeout: " + (extra.empty() ? text : extra);
    std::string out = "connection failed: " + text;
    // The detail is added only where it says more than the general message.
    if (!extra.empty() && extra != text) out += " (" + extra + ")";
    return out;
}

std::string too_large_error(size_t limit) {
    return "connection closed: the reply is larger than the limit of " + std::to_string(limit) + " bytes";
}

constexpr const char* ABORTED_ERROR = "connection aborted: the transfer was stopped";

}  // namespace

// The scopes that enclose one transfer, read through the friendship.
struct AbortChain {
    // This struct stands between the two unnamed namespaces on purpose: the friend declaration in
    // AbortScope names support::http::AbortChain, and a struct of that name inside an unnamed
    // namespace would be another type without access to flag and outer.
    const AbortScope* innermost;
    bool set() const {
        // Walks outwards from the innermost scope, and one set flag is enough. An empty chain
        // counts as not set. The flags are atomics because another thread may set them while this
        // one is in a transfer.
        for (const AbortScope* scope = innermost; scope; scope = scope->outer) {
            if (scope->flag.load(std::memory_order_acquire)) return true;
        }
        return false;
    }
};

namespace {

// curl_easy_perform polls its sockets for up to a second between looks at
// anything else; this loop looks at the abort flag every ABORT_POLL_MS.
CURLcode run_transfer(const CurlApi& api, CURL* curl, const AbortChain& abort_chain, bool& aborted) {
    CURLM* multi = api.multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    // From here on each way out has to release the multi handle; the easy handle stays with the
    // caller.
    if (api.multi_add_handle(multi, curl) != CURLM_OK) {
        api.multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode code = CURLE_OK;
    bool finished = false;
    for (;;) {
        int still_running = 0;
        if (api.multi_perform(multi, &still_running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        // Looked at before the abort flag, so a transfer that has just completed keeps its result
        // even if the flag was set meanwhile.
        if (still_running == 0) {
            finished = true;
            break;
        }
        if (abort_chain.set()) {
            aborted = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Returns early when a socket is ready, else after ABORT_POLL_MS, so an idle transfer
        // still comes back to the flag check about twenty times a second.
        if (api.multi_poll(multi, nullptr, 0, ABORT_POLL_MS, nullptr) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
    }
    if (finished) {
        int left = 0;
        // still_running at 0 says only that the transfer ended, not how. Its own result, such as a
        // time-out or a refused connection, arrives in the DONE message.
        while (CURLMsg* message = api.multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
        }
    }
    // The easy handle is detached before the multi handle goes, and remains usable: perform()
    // still reads the status code from it.
    api.multi_remove_handle(multi, curl);
    api.multi_cleanup(multi);
    return code;
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return support::text::ascii_iequals(h.first, name); });
}

}  // namespace

// Gives "404 Not Found. " followed by the body, or "299. " and the body when a status has neither
// a received nor a standard phrase. The fallback text covers a Response without an error, such as
// a default-constructed one.
std::string Response::describe() const {
    if (!transport_ok) return error.empty() ? std::string("connection failed: no reply") : error;
    std::string phrase = reason.empty() ? reason_phrase(status) : reason;
    std::string out = std::to_string(status);
    if (!phrase.empty()) out += " " + phrase;
    out += ". ";
    out += body;
    return out;
}

// The first match wins when a name was sent more than once; the others can be read from headers.
// An empty value looks the same as an absent header.
std::string Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (support::text::ascii_iequals(key, name)) return value;
    }
    return {};
}

// outer takes the previous innermost scope before the body puts this one in its place. Only a
// reference to the flag is kept, so the flag must outlive the scope.
AbortScope::AbortScope(const std::atomic<bool>& flag) : flag(flag), outer(current_abort) {
    current_abort = this;
}

AbortScope::~AbortScope() {
    // Puts back the scope found at construction. Ending scopes out of order would leave
    // current_abort pointing at a destroyed one.
    current_abort = outer;
}

bool abort_requested() {
    return AbortChain{current_abort}.set();
}

Response perform(const Request& request) {
    Response response;
    // The chain cannot change during the call, since its scopes belong to this thread, which is
    // busy here.
    const AbortChain abort_chain{current_abort};
    // Comes before curl_api(), so a call that is already aborted does not load the library.
    if (abort_chain.set()) {
        response.error = ABORTED_ERROR;
        return response;
    }
    const CurlApi& api = curl_api();
    if (!api.error.empty()) {
        response.error = "connection failed: " + api.error;
        return response;
    }
    CURL* curl = api.easy_init();
    if (!curl) {
        response.error = "connection failed: could not create a transfer handle";
        return response;
    }

    // libcurl keeps a pointer to this buffer, so it has to live until easy_cleanup. It starts
    // empty, which transport_error() reads as no detail.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Capture capture{&response, request.max_body_bytes};

    curl_slist* header_list = nullptr;
    for (const auto& [key, value] : request.headers) {
        // In libcurl's header list "Name;" sends a header with an empty value, while "Name:" would
        // remove the header instead.
        std::string line = value.empty() ? key + ";" : key + ": " + value;
        header_list = api.slist_append(header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!has_header(request.headers, "Expect")) header_list = api.slist_append(header_list, "Expect:");

    // easy_setopt is variadic and converts nothing, so each value must have the exact type its
    // option expects: long for flags and times (hence 1L), curl_off_t for the _LARGE options. The
    // URL is copied by libcurl, unlike the header list and the POST body.
    api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A 3xx reply comes back as an ordinary Response, with transport_ok true and ok() false.
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    if (request.total_timeout_ms > 0) api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
    api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, &capture);
    api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(curl, CURLOPT_HEADERDATA, &capture);
    api.easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    // Only the schemes this program speaks; a redirect is never followed anyway.
    api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Refused before the download when the server announces the size.
    if (request.max_body_bytes) {
        api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    }

    const std::string& method = request.method;
    if (method == "GET") {
        api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // With NOBODY libcurl does not wait for a body. Setting HEAD as a custom method name would
        // leave it waiting for the announced one.
        api.easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        if (method == "POST" || !request.body.empty()) {
            // The explicit size lets the body contain zero bytes; without it libcurl would measure
            // the data with strlen. The data is not copied, so request.body must stay unchanged
            // until the transfer ends.
            api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        }
        // Replaces just the method word. A PUT with a body is thus set up as a POST and sent as
        // PUT, and a DELETE without one is a plain request sent as DELETE.
        if (method != "POST") api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool aborted = false;
    CURLcode code = run_transfer(api, curl, abort_chain, aborted);
    // An HTTP error such as 404 or 500 takes this branch too: transport_ok says that a reply
    // arrived, not that it was a success.
    if (code == CURLE_OK) {
        long status = 0;
        api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        response.transport_ok = true;
        if (response.reason.empty()) response.reason = reason_phrase(response.status);
    } else {
        response.transport_ok = false;
        response.status = 0;
        // Part of a reply may have been stored before the failure; it is dropped so that no caller
        // takes it for a whole one.
        response.headers.clear();
        response.body.clear();
        // The special causes go first, because libcurl's own code would describe them less well: a
        // body stopped by on_body() shows up there as a mere write error.
        if (aborted) {
            response.error = ABORTED_ERROR;
        } else if (capture.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            response.error = too_large_error(request.max_body_bytes);
        } else {
            response.error = transport_error(api, code, error_buffer);
        }
    }

    // libcurl reads this list during the transfer and does not own it, so it is freed here, after
    // run_transfer().
    api.slist_free_all(header_list);
    api.easy_cleanup(curl);
    return response;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes: C3 A9 gives "%C3%A9".
// Slashes and ampersands are encoded as well, so pass single components, not a whole URL.
std::string url_encode(std::string_view text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto encode = [](std::string_view s) {
        std::string e = url_encode(s);
        std::string out;
        out.reserve(e.size());
        for (size_t i = 0; i < e.size(); ++i) {
            // Form encoding writes a space as "+". A "%20" here can stem only from a space, since
            // a percent sign in the input has already become "%25": the text "%20" arrives as
            // "%2520" and stays so.
            if (e.compare(i, 3, "%20") == 0) {
                out.push_back('+');
                i += 2;
            } else {
                out.push_back(e[i]);
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [key, value] : fields) {
        // After one field out holds at least its "=", so the separator is right even when the
        // first key and value are empty.
        if (!out.empty()) out.push_back('&');
        out += encode(key);
        out.push_back('=');
        out += encode(value);
    }
    return out;
}

// Reads form encoding, so "+" becomes a space and a literal plus has to arrive as "%2B". An
// incomplete or malformed escape is kept as text: "100%" comes back unchanged. The result is raw
// bytes and need not be valid UTF-8.
std::string url_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            // The two digits form one byte, "%2F" giving 2 * 16 + 15 = 47, the slash. Output is
            // not decoded again, so "%252F" yields "%2F".
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string reason_phrase(int status) {
    static const std::pair<int, const char*> PHRASES[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {422, "Unprocessable Entity"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    };
    // A linear search, so the order of the table does not matter. A status outside it gives an
    // empty string, which describe() leaves out.
    for (const auto& [code, phrase] : PHRASES) {
        if (code == status) return phrase;
    }
    return {};
}

std::string strip_trailing_slash(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string env_url(const char* name, std::string_view fallback) {
    std::string variable = std::string("VELMORA_") + name + "_URL";
    const char* value = std::getenv(variable.c_str());
    // A variable that is set but empty counts as unset. The value is returned as found, trailing
    // slashes included.
    if (value && *value) return value;
    return std::string(fallback);
}

}  // namespace support::http
