// The package classes as rows of the client's class table.
#include "apps.h"
#include "app.h"

namespace halvex::apps {

namespace {

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::NO_PARENT;
using halvex::app::Property;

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
constexpr Property ENVELOPE_PROPS[] = {{'-', "keys"}};
const Method ENVELOPE_METHODS[] = {
    method("__construct", trusted_envelope_construct, 2, METHOD_INSTANCE),
    method("verify", trusted_envelope_verify, 2, METHOD_INSTANCE),
};

const ClassRow APPS_CLASSES[] = {
    {PLATFORM_PROCESS_CLASS, "Halvex\\Client\\Model\\PlatformProcess", NO_PARENT, {}, PROCESS_METHODS, nullptr},
    {APPLICATION_ARCHIVE_CLASS, "Halvex\\Shared\\ApplicationArchive", NO_PARENT, {}, ARCHIVE_METHODS, nullptr},
    {APPLICATION_PACKAGE_CLASS, "Halvex\\Client\\Model\\ApplicationPackage", NO_PARENT, {}, PACKAGE_METHODS, nullptr},
    {TRUSTED_ENVELOPE_CLASS, "Halvex\\Shared\\TrustedEnvelope", NO_PARENT, ENVELOPE_PROPS, ENVELOPE_METHODS, nullptr},
};

}  // namespace

std::span<const ClassRow> apps_classes() { return APPS_CLASSES; }

void register_apps_classes() { halvex::app::register_classes(APPS_CLASSES); }

}  // namespace halvex::apps
