// apps.h - the client's application packages: the signed envelopes that
// carry what the backend asks the client to download and start, and the
// file digest every downloaded or installed file is checked with.
//
// Hand-compiled code on the support layer over tavun.h, as client/app.
//
// Classes:
//   34 Halvex\Client\Model\PlatformProcess     launchVerified, ps, powershell, closeForUpdate, spawn, alive
//   35 Halvex\Shared\ApplicationArchive        path, digest, read, write, create, createStandalone, writeZip,
//                                              inspect, extract
//   36 Halvex\Client\Model\ApplicationPackage  prepare, valid, listed, remove
//   38 Halvex\Shared\TrustedEnvelope           1 private property; __construct, verify
#pragma once

#include <cstdint>
#include <span>

#include "app.h"
#include "compiled.h"

namespace halvex::apps {

constexpr uint32_t PLATFORM_PROCESS_CLASS = 34;
constexpr uint32_t APPLICATION_ARCHIVE_CLASS = 35;
constexpr uint32_t APPLICATION_PACKAGE_CLASS = 36;
constexpr uint32_t TRUSTED_ENVELOPE_CLASS = 38;

enum EnvelopeSlot : uint32_t { ENVELOPE_KEYS = 0, ENVELOPE_SLOTS = 1 };

// ---- Halvex\Shared\ApplicationArchive ----

// digest(path, algorithm = "sha256"): the file's digest as lower-case hex,
// read in pieces of 64 KiB; RuntimeException "Cannot hash file" when it
// cannot be opened, "Cannot read file" when a read fails.
Pval application_archive_digest(Pval path, Pval algorithm);
// path(p): p unchanged when it obeys the archive path rule (ASCII letters,
// digits, "_", "." and "-" in components joined by "/", at most 240 bytes,
// no "." or ".." component, none ending in ".", no device name);
// InvalidArgumentException otherwise.
Pval application_archive_path(Pval path);
// read(stream, n): exactly n bytes ("Truncated archive" otherwise);
// write(stream, bytes): all of them ("Archive write failed" otherwise).
Pval application_archive_read(Pval stream, Pval count);
Pval application_archive_write(Pval stream, Pval data);
// create(destination, manifest, files): an application package of the
// manifest and the files (payload path => source file); createStandalone
// (destination, files, executables): a stored ZIP with Unix modes;
// writeZip(destination, entries, manifest text or null, executables): the
// one writer, which writes under a temporary name and renames, so a
// failure leaves no package behind.
Pval application_archive_create(Pval destination, Pval manifest, Pval files);
Pval application_archive_create_standalone(Pval destination, Pval files, Pval executables);
Pval application_archive_write_zip(Pval destination, Pval entries, Pval manifest, Pval executables);
// inspect(archive, maxBytes, maxFiles): the inspection result {manifest,
// files, size} of a package in the one accepted profile; RuntimeException
// with the refusal otherwise.
Pval application_archive_inspect(Pval archive, Pval max_bytes, Pval max_files);
// extract(archive, directory, inspection): the payload into a new
// directory, files 0400, executables 0500.
Pval application_archive_extract(Pval archive, Pval directory, Pval inspection);

// ---- Halvex\Client\Model\ApplicationPackage ----

// prepare(archive, artifact, platform): the start file of the package's
// install beside it, reused when it still matches, else built anew.
Pval application_package_prepare(Pval archive, Pval artifact, Pval platform);
Pval application_package_valid(Pval directory, Pval inspection);
Pval application_package_listed(Pval directory, Pval prefix, Pval expected);
Pval application_package_remove(Pval directory);

// ---- Halvex\Client\Model\PlatformProcess ----

// launchVerified(request): the verified launch's result record; never throws.
Pval platform_process_launch_verified(Pval request);
Pval platform_process_ps(Pval value);
Pval platform_process_powershell(Pval script);
Pval platform_process_close_for_update(Pval process, Pval platform);
Pval platform_process_spawn(Pval file, Pval context, Pval platform, Pval working);
Pval platform_process_alive(Pval pid, Pval platform);
// The start stamp of a live process ("" when there is none), in the form
// the spawn records it.
Pval platform_process_stamp(Pval pid, Pval platform);
// running(process, platform): whether the recorded process (pid, stamp)
// still runs: a live process of that id with the same start stamp.
Pval platform_process_running(Pval process, Pval platform);

// ---- Halvex\Shared\TrustedEnvelope ----

Pval trusted_envelope_construct(Pval self, Pval keys);
// The payload of an RS256 envelope signed by a key of the set, decoded from
// base64 and JSON; RuntimeException with a text for the user otherwise.
Pval trusted_envelope_verify(Pval self, Pval envelope);
// A new TrustedEnvelope over the key set.
Pval trusted_envelope_new(Pval keys);

// The classes as rows of the client's class table, and their
// registration.
std::span<const halvex::app::ClassRow> apps_classes();
void register_apps_classes();

}  // namespace halvex::apps
