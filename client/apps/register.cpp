// The registration of the package classes.
#include "apps.h"
#include "app.h"

namespace halvex::apps {

void register_apps_classes() {
    using halvex::app::method;
    using halvex::app::Method;
    using halvex::app::METHOD_INSTANCE;
    using halvex::app::METHOD_STATIC;
    static const Method archive_methods[] = {
        method("digest", application_archive_digest, 2, METHOD_STATIC),
    };
    halvex::app::register_compiled_class(APPLICATION_ARCHIVE_CLASS, "Halvex\\Shared\\ApplicationArchive", 0, "",
                                         archive_methods, std::size(archive_methods), nullptr);
    static const Method envelope_methods[] = {
        method("__construct", trusted_envelope_construct, 2, METHOD_INSTANCE),
        method("verify", trusted_envelope_verify, 2, METHOD_INSTANCE),
    };
    halvex::app::register_compiled_class(TRUSTED_ENVELOPE_CLASS, "Halvex\\Shared\\TrustedEnvelope", 0,
                                         "-keys\tHalvex\\Shared\\TrustedEnvelope", envelope_methods,
                                         std::size(envelope_methods), nullptr);
}

}  // namespace halvex::apps
