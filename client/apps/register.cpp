// The package classes as rows of the client's class table.
#include "apps.h"
#include "app.h"
#include "export.h"

namespace halvex::apps {

namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::NO_PARENT;
using halvex::app::Property;

// Describes the package classes to the client runtime as constant tables: a method table for each
// class, property tables for the two classes that hold instance data, and a class row tying a
// script class name to them. A method entry maps a script name to a native function, with its
// argument count and an instance or static flag. The same rows are served in two ways:
// apps_classes hands them out for reading, while register_apps_classes registers them and then the
// export closures.
const Method PROCESS_METHODS[] = {
    method("launchVerified", platform_process_launch_verified, 1, METHOD_STATIC),
    method("ps", platform_process_ps, 1, METHOD_STATIC),
    method("powershell", platform_process_powershell, 1, METHOD_STATIC),
    method("closeForUpdate", platform_process_close_for_update, 2, METHOD_STATIC),
    method("spawn", platform_process_spawn, 4, METHOD_STATIC),
    method("alive", platform_process_alive, 2, METHOD_STATIC),
};
const Method ARCHIVE_METHODS[] = {
    method("path", application_archive_path, 1, METHOD_STATIC),
    method("digest", application_archive_digest, 2, METHOD_STATIC),
    method("read", application_archive_read, 2, METHOD_STATIC),
    method("write", application_archive_write, 2, METHOD_STATIC),
    method("create", application_archive_create, 3, METHOD_STATIC),
    method("createStandalone", application_archive_create_standalone, 3, METHOD_STATIC),
    method("writeZip", application_archive_write_zip, 4, METHOD_STATIC),
    method("inspect", application_archive_inspect, 3, METHOD_STATIC),
    method("extract", application_archive_extract, 3, METHOD_STATIC),
};
const Method PACKAGE_METHODS[] = {
    method("prepare", application_package_prepare, 3, METHOD_STATIC),
    method("valid", application_package_valid, 2, METHOD_STATIC),
    method("listed", application_package_listed, 3, METHOD_STATIC),
    method("remove", application_package_remove, 1, METHOD_STATIC),
};
// trusted_envelope.cpp reaches this property through ENVELOPE_KEYS and creates the object with
// ENVELOPE_SLOTS, not by the name, so a property added or moved here has to be matched by those
// constants.
constexpr Property ENVELOPE_PROPS[] = {{'-', "keys"}};
// An instance count includes the object itself: verify is 2 because trusted_envelope_verify takes
// self and envelope.
const Method ENVELOPE_METHODS[] = {
    method("__construct", trusted_envelope_construct, 2, METHOD_INSTANCE),
    method("verify", trusted_envelope_verify, 2, METHOD_INSTANCE),
};
const Method STORAGE_METHODS[] = {
    method("root", applet_storage_root, 2, METHOD_STATIC),
    method("size", applet_storage_size, 1, METHOD_STATIC),
    method("packages", applet_storage_packages, 1, METHOD_STATIC),
    method("inspect", applet_storage_inspect, 1, METHOD_STATIC),
    method("clearPackages", applet_storage_clear_packages, 2, METHOD_STATIC),
};
constexpr Property EXPORT_PROPS[] = {
    {'-', "config"}, {'-', "api"},    {'-', "app"},      {'-', "release"},    {'-', "format"},     {'-', "name"},
    {'-', "token"},  {'-', "finish"}, {'-', "progress"}, {'-', "pageActive"}, {'-', "lastPercent"}};
// requestFailure is the one static entry in this table, so its function gets no object as first
// argument.
const Method EXPORT_METHODS[] = {
    method("__construct", package_export_construct, 10, METHOD_INSTANCE),
    method("start", package_export_start, 2, METHOD_INSTANCE),
    method("requestFailure", package_export_request_failure, 2, METHOD_STATIC),
    method("receive", package_export_receive, 3, METHOD_INSTANCE),
    method("offerAdaptation", package_export_offer_adaptation, 2, METHOD_INSTANCE),
    method("download", package_export_download, 2, METHOD_INSTANCE),
    method("awaitFile", package_export_await_file, 5, METHOD_INSTANCE),
};
const Method TARGET_METHODS[] = {
    method("offered", export_target_offered, 1, METHOD_STATIC),
};

// The TrustedEnvelope name is written out again in trusted_envelope_new, which creates objects
// under the same class id, so the two strings must stay equal. PackageExport alone sets the last
// field; the cast drops the function type, so the compiler cannot check that signature here.
const ClassRow APPS_CLASSES[] = {
    {PLATFORM_PROCESS_CLASS, "Halvex\\Client\\Model\\PlatformProcess", NO_PARENT, {}, PROCESS_METHODS, nullptr},
    {APPLICATION_ARCHIVE_CLASS, "Halvex\\Shared\\ApplicationArchive", NO_PARENT, {}, ARCHIVE_METHODS, nullptr},
    {APPLICATION_PACKAGE_CLASS, "Halvex\\Client\\Model\\ApplicationPackage", NO_PARENT, {}, PACKAGE_METHODS, nullptr},
    {TRUSTED_ENVELOPE_CLASS, "Halvex\\Shared\\TrustedEnvelope", NO_PARENT, ENVELOPE_PROPS, ENVELOPE_METHODS, nullptr},
    {APPLET_STORAGE_CLASS, "Halvex\\Client\\Model\\AppletStorage", NO_PARENT, {}, STORAGE_METHODS, nullptr},
    {PACKAGE_EXPORT_CLASS, "Halvex\\Client\\Model\\PackageExport", NO_PARENT, EXPORT_PROPS, EXPORT_METHODS,
     reinterpret_cast<const void*>(&package_export_initialize)},
    {EXPORT_TARGET_CLASS, "Halvex\\Shared\\ExportTarget", NO_PARENT, {}, TARGET_METHODS, nullptr},
};

}  // namespace

// The array has internal linkage, so other files see the rows through this span. It views static
// storage and owns nothing.
std::span<const ClassRow> apps_classes() { return APPS_CLASSES; }

void register_apps_classes() {
    halvex::app::register_classes(APPS_CLASSES);
    register_export_closures();
}

}  // namespace halvex::apps
