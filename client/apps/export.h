// export.h - the export of a release as an installable package, and the
// applets' local storage.
//
// Hand-compiled code on the support layer over tavun.h, as client/app.
// PackageExport reaches the API client, its idempotency keys and the
// artifact download (library halvex_api, which sits above this one) only by
// name through the runtime: method calls on the API object and static calls
// of the registered classes.
//
// Classes:
//   40 Halvex\Client\Model\AppletStorage  root, size, packages, inspect, clearPackages
//   43 Halvex\Client\Model\PackageExport  11 private properties; __construct, start, requestFailure,
//                                         receive, offerAdaptation, download, awaitFile
//   44 Halvex\Shared\ExportTarget         offered
// PackageExport's callbacks are the registered closures
// "__tavun_closure_334" to "__tavun_closure_341" (see package_export.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app.h"
#include "compiled.h"

namespace halvex::apps {

constexpr uint32_t APPLET_STORAGE_CLASS = 40;
constexpr uint32_t PACKAGE_EXPORT_CLASS = 43;
constexpr uint32_t EXPORT_TARGET_CLASS = 44;

enum ExportSlot : uint32_t {
    EXPORT_CONFIG = 0,
    EXPORT_API = 1,
    EXPORT_APP = 2,
    EXPORT_RELEASE = 3,
    EXPORT_FORMAT = 4,
    EXPORT_NAME = 5,
    EXPORT_TOKEN = 6,
    EXPORT_FINISH = 7,
    EXPORT_PROGRESS = 8,
    EXPORT_PAGE_ACTIVE = 9,
    EXPORT_LAST_PERCENT = 10,
    EXPORT_SLOTS = 11
};

// The path-component id check of the base layer (app.h).
using halvex::app::valid_id;

// ---- Halvex\Shared\ExportTarget ----

// offered(release): the target keys the release offers, in table order.
Pval export_target_offered(Pval release);
// The table row of a target key (os, arch, label, kind, ext), or null.
Pval export_target_row(Pval key);

// ---- Halvex\Client\Model\PackageExport ----

Pval package_export_initialize(Pval self);
Pval package_export_construct(Pval self, Pval config, Pval api, Pval app, Pval release, Pval format, Pval name,
                              Pval finish, Pval progress, Pval page_active);
Pval package_export_start(Pval self, Pval retry);
Pval package_export_request_failure(Pval code, Pval fallback);
Pval package_export_receive(Pval self, Pval result, Pval polling);
Pval package_export_offer_adaptation(Pval self, Pval data);
Pval package_export_download(Pval self, Pval data);
Pval package_export_await_file(Pval self, Pval thread, Pval destination, Pval requires_signing, Pval byte_size);
// A new export, constructed with the arguments (progress and pageActive
// may be absent).
Pval package_export_new(Pval config, Pval api, Pval app, Pval release, Pval format, Pval name, Pval finish,
                        Pval progress, Pval page_active);
void register_export_closures();

// ---- Halvex\Client\Model\AppletStorage ----

// root(config, user id): base + "/" + SHA-256 of the origin + "/" + the
// user id + "/applets"; RuntimeException "应用缓存目录不可用" for a user id
// that is not a valid id.
Pval applet_storage_root(Pval config, Pval user);
// scope(config, user id, application id): the storage scope an applet is
// opened with, read with the same hash as the root: SHA-256 of the origin
// + "/" + the user id + "/" + the application id; the same refusal for an
// id that is not a valid id.
Pval applet_storage_scope(Pval config, Pval user, Pval app);
Pval applet_storage_size(Pval path);
Pval applet_storage_packages(Pval directory);
Pval applet_storage_inspect(Pval root);
Pval applet_storage_clear_packages(Pval root, Pval id);

}  // namespace halvex::apps
