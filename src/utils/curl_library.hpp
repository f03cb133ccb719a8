#pragma once
// libcurl, loaded when the process first makes an outbound request instead of being linked:
// its dependency chain (TLS, Kerberos, LDAP, SASL, SSH, ...) costs about 6 MB of resident
// memory and 15-20 ms of every start, while many runs never contact the model provider.
// Types and constants still come from <curl/curl.h>; the functions are called through the
// table below, resolved with dlsym.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace tc {

inline constexpr const char* CURL_LIBRARY_FILE = "libcurl.so.4";

// The libcurl functions the HTTP client uses.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

struct CurlLoad {
    std::optional<CurlLibrary> library;  // set when every function was found
    std::string error;                   // else why not, with the dynamic loader's own text
};

// Loads `file_name` (a name the dynamic loader looks up, or a path) and resolves the table.
// Does not initialise libcurl. A library that loads stays loaded for the life of the process.
CurlLoad load_curl_library(const char* file_name);

// The process's libcurl: loaded from CURL_LIBRARY_FILE and initialised (curl_global_init) by
// the first call, from whichever thread; later calls return the same answer at once. A
// failure is logged once and returned to every caller.
const CurlLoad& process_curl_library();

}  // namespace tc
