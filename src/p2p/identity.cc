/*
 * Works out which device a certificate names and whether its key is the one on record.
 * StoredDeviceKey turns the Base64 text kept in the database into a raw key, the form
 * CheckPeerCertificate compares against. The PEM overload only parses, then leaves every decision
 * to the overload taking parsed fields.
 */
#include "p2p/identity.h"

namespace p2p {

core::Result<std::optional<crypto::PublicKey>> StoredDeviceKey(state::Devices& devices,
                                                               const core::PeerId& peer) {
  auto text = devices.PublicKey(peer);
  if (!text) {
    // Recoded as kInternal, message kept, so a failed lookup stays distinct from the kPermission
    // given for a malformed key.
    return std::unexpected(core::Error{core::Errc::kInternal, std::move(text.error().message)});
  }
  // No stored key is a success holding an empty optional, not an error; callers must test both
  // levels.
  if (!*text) return std::optional<crypto::PublicKey>{};
  auto bytes = crypto::Base64Decode(**text);
  // The exact size matters: the copy below fills a fixed array, and longer input would overrun it.
  if (!bytes || bytes->size() != crypto::kPublicKeySize) {
    return core::Fail(core::Errc::kPermission, "paired device has no valid public key");
  }
  crypto::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return std::optional<crypto::PublicKey>(key);
}

core::Result<core::PeerId> CheckPeerCertificate(std::string_view cert_pem,
                                                const std::optional<core::PeerId>& expected,
                                                const std::optional<crypto::PublicKey>& stored_key) {
  if (cert_pem.empty()) return core::Fail(core::Errc::kPermission, "no client certificate found");
  auto info = crypto::ParseCertificatePem(cert_pem);
  if (!info) return std::unexpected(info.error());
  return CheckPeerCertificate(*info, expected, stored_key);
}

core::Result<core::PeerId> CheckPeerCertificate(const crypto::CertificateInfo& cert,
                                                const std::optional<core::PeerId>& expected,
                                                const std::optional<crypto::PublicKey>& stored_key) {
  if (cert.common_name.empty()) {
    return core::Fail(core::Errc::kPermission, "client certificate missing CommonName (PeerID)");
  }
  core::PeerId id(cert.common_name);
  if (expected && id != *expected) {
    return core::Fail(core::Errc::kPermission,
                      "certificate names " + id.str() + ", expected " + expected->str());
  }
  // With a stored key, a certificate of another key type fails before any bytes are compared.
  if (stored_key && (!cert.is_ed25519 || cert.public_key != *stored_key)) {
    return core::Fail(core::Errc::kPermission,
                      "certificate key does not match the paired device's key");
  }
  return id;
}

}  // namespace p2p
