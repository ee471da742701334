// apps.h - the client's application packages: the signed envelopes that
// carry what the backend asks the client to download and start, and the
// file digest every downloaded or installed file is checked with.
//
// Hand-compiled code on the support layer over tavun.h, as client/app.
//
// Classes:
//   35 Halvex\Shared\ApplicationArchive  digest (the package format comes later)
//   38 Halvex\Shared\TrustedEnvelope     1 private property; __construct, verify
#pragma once

#include <cstdint>

#include "compiled.h"

namespace halvex::apps {

constexpr uint32_t APPLICATION_ARCHIVE_CLASS = 35;
constexpr uint32_t TRUSTED_ENVELOPE_CLASS = 38;

enum EnvelopeSlot : uint32_t { ENVELOPE_KEYS = 0, ENVELOPE_SLOTS = 1 };

// ---- Halvex\Shared\ApplicationArchive ----

// digest(path, algorithm = "sha256"): the file's digest as lower-case hex,
// read in pieces of 64 KiB; RuntimeException "Cannot hash file" when it
// cannot be opened, "Cannot read file" when a read fails.
Pval application_archive_digest(Pval path, Pval algorithm);

// ---- Halvex\Shared\TrustedEnvelope ----

Pval trusted_envelope_construct(Pval self, Pval keys);
// The payload of an RS256 envelope signed by a key of the set, decoded from
// base64 and JSON; RuntimeException with a text for the user otherwise.
Pval trusted_envelope_verify(Pval self, Pval envelope);
// A new TrustedEnvelope over the key set.
Pval trusted_envelope_new(Pval keys);

// Registers the two classes.
void register_apps_classes();

}  // namespace halvex::apps
