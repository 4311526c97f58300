// The service's release manifest: what the client can install (the VM image, the
// Corvane package, the client itself), where to fetch each release, its digest and
// an Ed25519 signature over the release's identity; and the client's version test.
//
// The records and the reader are plain values and pure functions. Signatures are
// checked against the operator's key of util/signing_key.hpp; verify_release_signature
// only adds one log entry to being pure. fetch_manifest asks the service every time;
// get_manifest answers from a process-wide cache for two minutes, and its callers
// wait for one another, so at most one of its requests is on the way at a time.
// Everything here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct ChunksRef {
  std::string url;     // where the image's chunk manifest is downloaded
  std::string sha256;  // its expected digest
};

// One downloadable release.
struct Asset {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;  // 0 when the manifest gives none
  std::string arch;
  std::string build;
  std::optional<std::string> signature;  // standard Base64 of 64 signature bytes
  std::string notes;
  std::optional<ChunksRef> chunks;
};

struct Manifest {
  std::optional<Asset> image;
  std::optional<Asset> corvane;
  std::optional<Asset> client;
};

// Reads a manifest reply: an object with the keys image, corvane and client, or an
// array of exactly those three in that order. A missing key or null is "no such
// release"; unknown keys are ignored; a key given twice anywhere fails the reply, as
// do a missing required field and a size that is not an integer from 0 to 2^64-1.
Result<Manifest> parse_manifest(std::string_view text);
Result<Manifest> manifest_from_json(const nlohmann::json& value);

struct ApiSession;

// The manifest request; both query values are fixed by the service contract.
inline constexpr std::string_view kManifestPath = "/api/manifest?arch=arm64&platform=macos";

// Asks the service for the manifest now (installers use it so that they never act
// on an old release). Errors: the service client's texts, or the reply's decode error.
Task<Result<Manifest>> fetch_manifest(ApiSession& session);

// The manifest, from the cache while its answer is fresh, else from the service.
// A failed request leaves the cache as it was and returns its error; a reply that
// is JSON but no manifest is cached all the same and fails until it is old.
Task<Result<Manifest>> get_manifest(ApiSession& session);

// The exact bytes a release signature covers.
std::string signed_release_text(std::string_view kind, const Asset& asset);

// Checks the asset's signature against the release key. `kind` is the manifest key
// the asset came from ("client", "corvane" or "image"). Beyond the RFC 8032 check it
// refuses small-order keys and signatures whose R is of small order, so that no
// forged signature can pass for every message. Fails with one of two SIGNATURE texts.
Status verify_release_signature(std::string_view kind, const Asset& asset);

// True when `version` is greater than `base`, comparing dot-separated numbers
// (leading "v" removed, trailing letters of a piece ignored, missing pieces 0).
bool version_newer_than(std::string_view version, std::string_view base);

// True when `version` is greater than the running client's version.
bool is_newer_version(std::string_view version);

}  // namespace velto
