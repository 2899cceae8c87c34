// Who is on the other end of a peer connection. Both directions use the same
// rule: the certificate's common name is the device ID, and its Ed25519 key
// is the key stored for that device when it was paired. A certificate that
// merely copies another device's ID carries the wrong key and is refused.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/types.h"
#include "crypto/crypto.h"
#include "state/devices.h"

namespace p2p {

// The paired device's stored key. Empty when the device is not paired.
// Errors: kPermission when the stored key is not a valid 32-byte Base64 key
// (such a row authenticates nobody); kInternal when the database cannot
// answer, which says nothing about the peer and must not be taken as a
// refusal of it.
core::Result<std::optional<crypto::PublicKey>> StoredDeviceKey(state::Devices& devices,
                                                               const core::PeerId& peer);

// Checks a presented certificate (PEM) against a device: its CN must be
// non-empty (and equal `expected` when given) and, when `stored_key` is set,
// its key must be that Ed25519 key. Returns the device ID it names.
core::Result<core::PeerId> CheckPeerCertificate(const crypto::CertificateInfo& cert,
                                                const std::optional<core::PeerId>& expected,
                                                const std::optional<crypto::PublicKey>& stored_key);
core::Result<core::PeerId> CheckPeerCertificate(std::string_view cert_pem,
                                                const std::optional<core::PeerId>& expected,
                                                const std::optional<crypto::PublicKey>& stored_key);

}  // namespace p2p
