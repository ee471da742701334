// The file dialogs through NSOpenPanel and NSSavePanel.
#include "device/apple/files.h"

#include "device/apple/bridge.h"

namespace tavun::device::apple {

std::vector<std::string> normalise_extensions(const DList& patterns) {
    std::vector<std::string> out;
    for (const DVal& p : patterns) {
        std::optional<std::string> s = p.str();
        if (!s) continue;
        std::string_view v = *s;
        while (v.substr(0, 2) == "*.") v.remove_prefix(2);
        while (!v.empty() && v[0] == '.') v.remove_prefix(1);
        out.emplace_back(v);
    }
    return out;
}

DVal file_dialog(const DialogRequest& request) {
    id app = ensure_app();
    void* pool = rt::objc_autoreleasePoolPush();
    const DialogMode mode = request.mode;
    id panel = mode == DialogMode::Save ? send(cls("NSSavePanel"), "savePanel") : send(cls("NSOpenPanel"), "openPanel");
    if (!request.title.empty()) {
        send<void>(panel, "setMessage:", nsstring(request.title));
        send<void>(panel, "setTitle:", nsstring(request.title));
    }
    if (request.directory) send<void>(panel, "setDirectoryURL:", file_url(*request.directory));
    if (request.file_name) send<void>(panel, "setNameFieldStringValue:", nsstring(*request.file_name));
    std::vector<id> types;
    for (auto& [name, extensions] : request.filters)
        for (const std::string& e : extensions)
            if (e != "*") types.push_back(nsstring(e));
    if (!types.empty() && mode != DialogMode::Folder) send<void>(panel, "setAllowedFileTypes:", nsarray(types));
    if (mode != DialogMode::Save) {
        send<void>(panel, "setCanChooseFiles:", mode == DialogMode::Folder ? rt::NO : rt::YES);
        send<void>(panel, "setCanChooseDirectories:", mode == DialogMode::Folder ? rt::YES : rt::NO);
        send<void>(panel, "setAllowsMultipleSelection:", mode == DialogMode::OpenMultiple ? rt::YES : rt::NO);
    }
    send<void>(app, "activateIgnoringOtherApps:", rt::YES);
    long answer = send<long>(panel, "runModal");
    DVal result;
    if (answer == 1) {
        if (mode == DialogMode::OpenMultiple) {
            DList paths;
            for (id url : array_items(send(panel, "URLs"))) paths.emplace_back(url_path(url));
            result = DVal(std::move(paths));
        } else if (mode == DialogMode::Save) {
            result = DVal(url_path(send(panel, "URL")));
        } else {
            std::vector<id> urls = array_items(send(panel, "URLs"));
            if (!urls.empty()) result = DVal(url_path(urls[0]));
        }
    }
    rt::objc_autoreleasePoolPop(pool);
    return result;
}

}  // namespace tavun::device::apple
