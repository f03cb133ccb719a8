/*
 * Opens the libcurl shared object with dlopen and fills a table of function pointers by looking up
 * each symbol with dlsym, keeping the loader's own message when a step fails. load_curl_library
 * only loads and resolves. process_curl_library wraps it in a function-local static, so the load
 * and curl_global_init happen on the first call and every caller gets the same CurlLoad, either a
 * library or an error. A handle whose symbols all resolve is never closed, so the pointers stay
 * valid for the life of the process.
 */
#include "utils/curl_library.hpp"

#include <dlfcn.h>

#include "utils/logging.hpp"

namespace tc {

namespace {

// dlerror hands back the loader's last message and clears it, so a call with no failure since the
// last one gets null and the fallback text.
std::string loader_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown dynamic loader error";
}

template <class Function>
bool resolve(void* handle, const char* name, Function& slot, std::string& error) {
    // Failure is judged by the null symbol; clearing first makes loader_error report this lookup's
    // message rather than an older one.
    dlerror();  // clear a stale message
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        error = loader_error();
        return false;
    }
    // Function is deduced from the slot, whose type is decltype of the real libcurl function, so
    // each pointer carries libcurl's exact signature.
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

CurlLoad load_curl_library(const char* file_name) {
    CurlLoad load;
    // RTLD_NOW binds every undefined symbol at open, so a library with unresolvable dependencies
    // fails here and not at its first call; RTLD_LOCAL keeps its symbols out of the lookup scope
    // of later loads.
    void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        load.error = loader_error();
        return load;
    }
    CurlLibrary curl;
    std::string& error = load.error;
    // The && chain stops at the first missing symbol and leaves that symbol's message in
    // load.error; the table reaches load.library only when all seventeen resolved.
    const bool complete = resolve(handle, "curl_global_init", curl.global_init, error) &&
                          resolve(handle, "curl_easy_init", curl.easy_init, error) &&
                          resolve(handle, "curl_easy_cleanup", curl.easy_cleanup, error) &&
                          resolve(handle, "curl_easy_reset", curl.easy_reset, error) &&
                          resolve(handle, "curl_easy_setopt", curl.easy_setopt, error) &&
                          resolve(handle, "curl_easy_getinfo", curl.easy_getinfo, error) &&
                          resolve(handle, "curl_easy_strerror", curl.easy_strerror, error) &&
                          resolve(handle, "curl_multi_init", curl.multi_init, error) &&
                          resolve(handle, "curl_multi_cleanup", curl.multi_cleanup, error) &&
                          resolve(handle, "curl_multi_setopt", curl.multi_setopt, error) &&
                          resolve(handle, "curl_multi_add_handle", curl.multi_add_handle, error) &&
                          resolve(handle, "curl_multi_remove_handle", curl.multi_remove_handle, error) &&
                          resolve(handle, "curl_multi_socket_action", curl.multi_socket_action, error) &&
                          resolve(handle, "curl_multi_info_read", curl.multi_info_read, error) &&
                          resolve(handle, "curl_multi_strerror", curl.multi_strerror, error) &&
                          resolve(handle, "curl_slist_append", curl.slist_append, error) &&
                          resolve(handle, "curl_slist_free_all", curl.slist_free_all, error);
    // load.library stays empty on failure, and that is what callers test.
    if (!complete) {
        dlclose(handle);  // nothing of it was called
        return load;
    }
    load.library = curl;
    return load;
}

const CurlLoad& process_curl_library() {
    // The lambda runs as the static's initialiser, which C++ performs once, making concurrent
    // first callers wait for it.
    static const CurlLoad loaded = [] {
        CurlLoad load = load_curl_library(CURL_LIBRARY_FILE);
        // Other threads exist by now: curl_global_init is safe then in libcurl 7.84 and later
        // builds with thread-safe initialisation (Debian 12's is one), and this runs only once.
        if (load.library) {
            // A failed global init empties library, so the branch below logs it and no caller gets
            // a table whose library was never initialised.
            if (const CURLcode code = load.library->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
                load.error = std::string("curl_global_init failed: ") + load.library->easy_strerror(code);
                load.library.reset();
            }
        }
        // Logged inside the initialiser, so the message appears once however many requests fail
        // afterwards.
        if (!load.library) {
            log::get("http_fetch")->error("Cannot load the HTTP client library {}: {}; outbound requests will fail",
                                          CURL_LIBRARY_FILE, load.error);
        }
        return load;
    }();
    return loaded;
}

}  // namespace tc
