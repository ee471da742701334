// ui/webview/folder: the file a request for a mapped folder serves.
//
// A mapping names a host and a folder; "tavun-applet://host/a/b.html" (or a
// request to the mapped host) serves the folder's "a/b.html". The path is
// percent-decoded once, a "..", an empty-after-decoding NUL or a backslash
// is refused, the result is resolved with its links, and it must stay
// inside the resolved folder by whole path components (a folder /x/app
// never serves /x/app2/...). The sandbox is asked for the final path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavun::ui::webview::folder {

// The name of the applet scheme.
inline constexpr const char* SCHEME = "tavun-applet";

struct Refusal {
    int status;  // 403 or 404
    std::string text;
};
// The file to serve for the request path (the address's path, without query
// or fragment) under the folder, or why not.
std::variant<std::string, Refusal> resolve(const std::string& folder, std::string_view request_path);

// The MIME type the engine is told for a served file, from its extension.
std::string mime_type(std::string_view path);

}  // namespace tavun::ui::webview::folder
