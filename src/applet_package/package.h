// applet_package: signed applet packages (".qvo"): a ZIP archive (src/zip)
// holding "manifest.json", the applet's files each listed in the manifest
// with its SHA-256, and in a signed package a member "signature" with the
// Ed25519 signature of the manifest's exact bytes (src/ed25519).
//
// `open` checks the whole package before it hands out a file: the archive
// (the ZIP reader's bounds on inflated sizes come first, so a highly
// compressed package is refused before its signature is looked at), the
// manifest, the runtime ABI, the signature and its signer, every file name,
// every hash, completeness and the entry file. A signed package opens only
// when its signer is one of the trusted keys; a package whose signature is
// required opens only signed by a trusted key, so with no trusted keys a
// required signature always fails. `build` writes a package with fixed
// timestamps: the same inputs give the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applet_package/json.h"
#include "support/result.h"

namespace tavun::applet_package {

inline constexpr int HOST_RUNTIME_ABI = 1;

struct Package {
    std::vector<std::pair<std::string, std::string>> files;  // payload files, archive order
    Json manifest;
    std::optional<std::string> signer;  // 32-byte Ed25519 public key, when signed

    const std::string* file(std::string_view name) const;
};

support::TextResult<Package> open(std::string_view bytes, const std::vector<std::string>& trusted_keys,
                                  bool require_signature);

// The package bytes; `signing_key` is a 32-byte secret seed followed by its
// 32-byte public key. Fails only when the ZIP format cannot hold the files.
support::TextResult<std::string> build(const std::vector<std::pair<std::string, Json>>& manifest_pairs,
                                       const std::vector<std::pair<std::string, std::string>>& files,
                                       const std::optional<std::string>& signing_key);

// "sha256:" and the lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_tag(std::string_view bytes);

}  // namespace tavun::applet_package
