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

const Method ARCHIVE_METHODS[] = {
    method("digest", application_archive_digest, 2, METHOD_STATIC),
};
constexpr Property ENVELOPE_PROPS[] = {{'-', "keys"}};
const Method ENVELOPE_METHODS[] = {
    method("__construct", trusted_envelope_construct, 2, METHOD_INSTANCE),
    method("verify", trusted_envelope_verify, 2, METHOD_INSTANCE),
};

const ClassRow APPS_CLASSES[] = {
    {APPLICATION_ARCHIVE_CLASS, "Halvex\\Shared\\ApplicationArchive", NO_PARENT, {}, ARCHIVE_METHODS, nullptr},
    {TRUSTED_ENVELOPE_CLASS, "Halvex\\Shared\\TrustedEnvelope", NO_PARENT, ENVELOPE_PROPS, ENVELOPE_METHODS, nullptr},
};

}  // namespace

std::span<const ClassRow> apps_classes() { return APPS_CLASSES; }

void register_apps_classes() { halvex::app::register_classes(APPS_CLASSES); }

}  // namespace halvex::apps
