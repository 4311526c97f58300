// The operator's Ed25519 signing key and the strict signature check that trusts it.
// One key pair signs both the release manifest and the config codes.
//
// The public key is a build-time setting (CMake cache variable VELTO_SIGNING_PUBKEY,
// 44 characters of standard Base64), never a runtime file. Test builds
// (VELTO_TESTING) take VELTO_TEST_SIGNING_PUBKEY instead when it is set, so tests
// sign with a key pair of their own; release builds ignore that variable.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// The trusted public key as Base64 text, exactly as configured (not trimmed).
std::string signing_public_key();

// RFC 8032 Ed25519 verification of `signature` (64 bytes) over `message` with the raw
// 32-byte `public_key`, made strict: a public key or a signature point R of small
// order is refused (such values let one signature pass for many messages), and
// OpenSSL refuses a non-canonical S. False on any malformed input.
bool ed25519_verify_strict(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace velto
