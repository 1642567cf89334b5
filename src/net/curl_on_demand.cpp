// libcurl loaded at the first HTTP call instead of at start.
//
// Debian's libcurl brings two dozen libraries with it (GnuTLS, Nettle, Kerberos, LDAP, SASL,
// SSH, RTMP...), and loading them with their relocations and constructors was the largest single
// part of the client's start before its window showed. A client without an account makes no
// HTTP call before the user signs in, and one with an account makes its first from a worker
// thread, so nothing waits for the load any more.
//
// The functions below carry libcurl's own names, so the callers keep using the libcurl API as
// documented; each forwards to the library opened here. Where libcurl cannot be loaded every call
// fails as libcurl itself reports a failed start (CURLE_FAILED_INIT, a null handle), and the
// callers' usual error paths tell the user.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>

#include "core/run_time_library.h"

namespace {

struct Curl {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
};

Curl open_curl() {
    tandrel::RunTimeLibrary library("libcurl.so.4");
    Curl c;
    library.resolve("curl_global_init", c.global_init);
    library.resolve("curl_easy_init", c.easy_init);
    library.resolve("curl_easy_cleanup", c.easy_cleanup);
    library.resolve("curl_easy_setopt", c.easy_setopt);
    library.resolve("curl_easy_getinfo", c.easy_getinfo);
    library.resolve("curl_easy_perform", c.easy_perform);
    library.resolve("curl_easy_strerror", c.easy_strerror);
    library.resolve("curl_slist_append", c.slist_append);
    library.resolve("curl_slist_free_all", c.slist_free_all);
    if (!library.problem().empty()) {
        std::fprintf(stderr, "tandrel: HTTP is not available: %s\n", library.problem().c_str());
        return {};
    }
    // Once per process, before any handle exists, as libcurl asks: this is the one place that
    // opens it, so the HTTP calls and the transfers need no start-up step of their own.
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
}

const Curl& curl() {
    static const Curl loaded = open_curl();
    return loaded;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const Curl& c = curl();
    return c.global_init ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const Curl& c = curl();
    return c.easy_init ? c.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    const Curl& c = curl();
    if (c.easy_cleanup)
        c.easy_cleanup(handle);
}

// The option's number tells libcurl the type of its one argument (its documented ranges), and
// the same tells us what to take from the list and pass on.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const Curl& c = curl();
    if (!c.easy_setopt)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = c.easy_setopt(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = c.easy_setopt(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = c.easy_setopt(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = c.easy_setopt(handle, option, va_arg(args, curl_off_t));
    else
        result = c.easy_setopt(handle, option, va_arg(args, void*));
    va_end(args);
    return result;
}

// Every piece of information is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const Curl& c = curl();
    if (!c.easy_getinfo)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode result = c.easy_getinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) {
    const Curl& c = curl();
    return c.easy_perform ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    const Curl& c = curl();
    return c.easy_strerror ? c.easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Curl& c = curl();
    return c.slist_append ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    const Curl& c = curl();
    if (c.slist_free_all)
        c.slist_free_all(list);
}

} // extern "C"
