// ui/webview/folder: the folders a web host maps to host names, and what a
// mapped address loads or serves. Both hosts (WebKitGTK and the platform's
// WKWebView) use these rules; only how a page is then loaded is theirs.
//
// A mapping names a host and a folder (made canonical when mapped). A
// navigation to "https://" or "http://" plus the host (compared with case,
// followed by nothing, "/" or "?") is rewritten:
// - an isolated mapping loads "tavun-applet://host/<rest>" (query and
//   fragment kept), served by the scheme with the cross-origin isolation
//   headers (WebKitGTK, which leaves such a page unisolated, serves it from
//   a loopback port of its own instead where the view can reach one);
// - any other mapping loads the file <root>/<rest> (no query or fragment,
//   no percent-decoding, "index.html" for an empty rest) as a file URL
//   whose page may read the folder (on WebKitGTK, which has no such grant,
//   it may load the folder's files as images, scripts and frames but
//   neither fetch nor XMLHttpRequest reads them), when `confined_path`
//   takes the rest;
//   a rest it refuses loads the scheme address, which refuses it too.
//
// The scheme serves a request path through `mapped_file`: cut at "?" or
// "#", percent-decoded (a "%" without two hex digits stays as it is), read
// as UTF-8, empty meaning "index.html" (there is no other directory index),
// then by `confined_path`'s rule and only a regular file. The file is opened
// by descriptor while the rule is applied, component by component without
// following a link by name (a link's text is walked in its turn), so the
// file served is the one checked even while a writer in the folder swaps a
// folder for a link out of it.
//
// `confined_path` is the one rule of both hosts for what a mapped address
// may name, applied to the path as the host then opens it: refused when it
// starts with "/", holds a backslash, a NUL or a percent escape of ".",
// "/", "\" or NUL, or has an empty, "." or ".." component. Beyond that, the
// path names its real path (links resolved) only when that stays inside the
// canonical folder by whole components and the sandbox lets the process
// read it: a link out of the folder or a folder outside a confined script's
// workspace would otherwise hand the page a file the script itself could
// not read. Every refusal is the same "not served" (the scheme answers 404).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::ui::webview::folder {

// The name of the applet scheme.
inline constexpr const char* SCHEME = "tavun-applet";
// The error code of every scheme request that is not served.
inline constexpr int NOT_SERVED = 404;

struct Mapping {
    std::string host;  // as the script gave it
    std::string root;  // the canonical folder, invalid UTF-8 replaced by U+FFFD
    bool isolated = false;
};

// Maps the host to the folder, replacing every mapping of that host
// (compared ignoring ASCII case). A folder that cannot be made canonical
// gives "<dir>: <system error> (os error N)" and leaves the list unchanged.
std::optional<std::string> map(std::vector<Mapping>& maps, const std::string& host, const std::string& dir,
                               bool isolated);
// Removes every mapping of the host, compared ignoring ASCII case.
void clear(std::vector<Mapping>& maps, std::string_view host);

// What a navigation to a mapped address loads.
struct Target {
    bool file = false;  // a file URL of `path` (the real path) with read access to `root`; else `url`
    std::string url;
    std::string path;
    std::string root;
};
// The first mapping's target for the address, in mapping order; none when
// no mapping matches.
std::optional<Target> resolve_mapped_url(const std::vector<Mapping>& maps, std::string_view url);

// The page address as scripts see it: a file inside a mapped root as the
// mapping's "https://host/<path>" (the file URL's path percent-decoded, its
// query and fragment kept), a scheme address as "https://...", anything else
// unchanged.
std::string reported_url(const std::vector<Mapping>& maps, std::string_view url);

// A scheme request's host and path (query and fragment kept); both empty
// for an address of another scheme.
struct SchemeRequest {
    std::string host;
    std::string path;
};
SchemeRequest split_scheme_url(std::string_view url);

// The isolated mapping of the host, the one the scheme serves (compared
// ignoring ASCII case).
const Mapping* serving_mapping(const std::vector<Mapping>& maps, std::string_view host);

// The file the scheme serves for a request path under the folder.
struct File {
    std::string mime;
    std::string bytes;
};
std::optional<File> mapped_file(const std::string& root, std::string_view path);

// The real path a relative path names under the folder, or none when the
// rule of the header refuses it (a missing file at the end is no refusal).
std::optional<std::string> confined_path(const std::string& root, std::string_view rel);

// The MIME type of a relative path by its extension (the text after its
// last ".", or the whole path without one), ignoring ASCII case.
std::string mime_type(std::string_view rel);

}  // namespace tavun::ui::webview::folder
