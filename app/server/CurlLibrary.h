#pragma once
#include <curl/curl.h>

// libcurl, opened on the first request to the update server instead of at
// start-up. With the TLS, Kerberos, LDAP and SSH libraries it pulls in, it is
// most of the program's loading time, and discovery, updates from the store
// and recovery never use it.
struct CurlLibrary {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_cleanup) easy_cleanup;

    // The library, loaded once for the whole process (from any thread).
    // Throws std::runtime_error naming the cause when it cannot be loaded.
    static const CurlLibrary& Get();
};
