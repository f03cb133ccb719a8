#pragma once

#include <string_view>

namespace tc {

// Variables no child of the console inherits. NOTIFY_SOCKET is the service manager's line to
// the console itself: a shell or a gateway command that found it would speak for the console.
inline bool kept_from_children(std::string_view name) { return name == "NOTIFY_SOCKET"; }

}  // namespace tc
