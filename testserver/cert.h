#pragma once
// TLS certificates for the server: a self-signed one made on first start, and, for tests that need a
// certificate the client trusts, a small certificate authority that issues leaves.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace quorl::testserver {

struct CertKey {
  std::string certPem;       // the leaf first, then any chain
  base::SecretBytes keyPem;  // PKCS#8 private key

  CertKey clone() const { return CertKey{certPem, keyPem.clone()}; }
};

// A self-signed P-256 certificate, valid for ten years, for the given host names and IP addresses
// (the first is also the common name).
base::Result<CertKey> makeSelfSigned(const std::vector<std::string>& hosts);
// A certificate authority able to sign leaves.
base::Result<CertKey> makeAuthority(std::string_view name);
// A leaf for the hosts, signed by the authority.
base::Result<CertKey> issueLeaf(const CertKey& authority, const std::vector<std::string>& hosts);

// SHA-256 of the DER bytes of the first certificate in the PEM text, as 64 lower-case hex characters.
base::Result<std::string> fingerprintSHA256(std::string_view certPem);

}  // namespace quorl::testserver
