/*
 * Makes X.509 certificates with P-256 keys through OpenSSL and passes them around as PEM text. The
 * self-signed, authority and leaf entry points all end in build, which generates a fresh key,
 * fills in the certificate and signs it with that key or with the issuer's. Issuing a leaf first
 * parses the authority's PEM back into OpenSSL objects, and fingerprinting parses its input the
 * same way. No state is kept between calls, and the unique_ptr aliases own the OpenSSL objects, so
 * early error returns free them.
 */
#include "testserver/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

#include "core/base/encoding.h"
#include "core/base/scope.h"

namespace quorl::testserver {

using base::Error;
using base::errorf;
using base::Result;

namespace {

using base::Deleter;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

Error sslError(std::string_view what) {
  // Takes the earliest queued error, then clears the rest so that a later failure on this thread
  // does not report a stale one. With an empty queue the text stays "unknown error".
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return errorf("cert: %s: %s", what, buf);
}

bool isIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets "hash" find the subject's public key and "keyid" find the issuer's key
  // identifier, so both certificates must already carry these when this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext appends a copy, so ext still owns its own object and frees it on return.
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return sslError("extension");
  return Error();
}

Result<std::string> pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return sslError("write certificate");
  char* data = nullptr;
  // data points into the BIO's own memory, so the bytes are copied out before bio is destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<base::SecretBytes> pemOf(EVP_PKEY* key) {
  // This BIO type takes its buffer from OpenSSL's secure heap when one is set up. The null cipher
  // below means the PEM is written without a passphrase, which is what readKey expects.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return sslError("write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return base::SecretBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n)));
}

Result<X509Ptr> readCert(std::string_view pem) {
  // The BIO reads pem in place without copying it. Only the first certificate is parsed, so a
  // chain yields its leaf.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return sslError("read certificate");
  return cert;
}

Result<KeyPtr> readKey(const base::SecretBytes& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return sslError("read key");
  return key;
}

// Builds and signs one certificate. With no issuer it signs itself.
Result<CertKey> build(const std::string& commonName, const std::vector<std::string>& hosts, bool authority,
                      X509* issuer, EVP_PKEY* issuerKey) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generate key");
  X509Ptr cert(X509_new());
  if (!cert) return sslError("new certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("serial");
  // Clearing the top bit keeps the DER integer positive without a leading zero byte: a first byte
  // of 0xff becomes 0x7f, and the serial fits in 16 bytes.
  serial[0] &= 0x7f;
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return sslError("serial");

  X509_set_version(cert.get(), X509_VERSION_3);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 60 * 60);
  // The key has to be set before the extensions, because the subject key identifier is a hash of
  // it.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // When self-signing, the certificate is its own signer, so the common name must be in place
  // before the issuer name is copied from the subject.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  // pathlen:0 lets the authority sign leaves but no further authority beneath it.
  if (auto err = addExt(cert.get(), signer, NID_basic_constraints,
                        authority ? "critical,CA:TRUE,pathlen:0" : "critical,CA:FALSE"))
    return err;
  if (auto err = addExt(cert.get(), signer, NID_key_usage,
                        authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"))
    return err;
  if (auto err = addExt(cert.get(), signer, NID_subject_key_identifier, "hash")) return err;
  // The value comes from the issuer's subject key identifier, and "always" makes a missing one an
  // error; authorities made here have it from the step above.
  if (issuer)
    if (auto err = addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always")) return err;
  if (!authority) {
    if (auto err = addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth")) return err;
    std::string san;
    for (const auto& h : hosts) {
      if (!san.empty()) san += ",";
      san += (isIP(h) ? "IP:" : "DNS:") + h;
    }
    if (!san.empty())
      if (auto err = addExt(cert.get(), signer, NID_subject_alt_name, san)) return err;
  }

  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256())) return sslError("sign");
  auto certPem = pemOf(cert.get());
  if (!certPem) return certPem.error();
  auto keyPem = pemOf(key.get());
  if (!keyPem) return keyPem.error();
  return CertKey{std::move(*certPem), std::move(*keyPem)};
}

}  // namespace

Result<CertKey> makeSelfSigned(const std::vector<std::string>& hosts) {
  return build(hosts.empty() ? "localhost" : hosts.front(), hosts, false, nullptr, nullptr);
}

Result<CertKey> makeAuthority(std::string_view name) { return build(std::string(name), {}, true, nullptr, nullptr); }

// The authority's certificate and key must be a pair: the issuer name comes from one and the
// signature from the other.
Result<CertKey> issueLeaf(const CertKey& authority, const std::vector<std::string>& hosts) {
  auto caCert = readCert(authority.certPem);
  if (!caCert) return caCert.error();
  auto caKey = readKey(authority.keyPem);
  if (!caKey) return caKey.error();
  auto leaf = build(hosts.empty() ? "localhost" : hosts.front(), hosts, false, caCert->get(), caKey->get());
  if (!leaf) return leaf;
  leaf->certPem += authority.certPem;  // serve the chain
  return leaf;
}

Result<std::string> fingerprintSHA256(std::string_view certPem) {
  auto cert = readCert(certPem);
  if (!cert) return cert.error();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n comes back as 32 for SHA-256, and only that part of the larger buffer is encoded.
  if (!X509_digest(cert->get(), EVP_sha256(), md, &n)) return sslError("digest");
  return base::hexEncode(std::span<const uint8_t>(md, n));
}

}  // namespace quorl::testserver
