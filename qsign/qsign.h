// Signatures of packages: RSASSA-PSS with SHA3-512 as the hash and as the
// MGF1 mask hash, keys as PEM text, and streaming SHA3-512 and SHA-256
// hashers.
//
// Verify and Sign hash their data argument once with SHA3-512 and sign or
// check that digest. A package signs the 64-byte digest of its info chunk and
// payload, so callers hash those with Sha3_512 and pass the digest as data.
#ifndef QSIGN_QSIGN_H_
#define QSIGN_QSIGN_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qio/error.h"

namespace qsign {

// Length of a SHA3-512 digest in bytes.
inline constexpr std::size_t kDigestSize = 64;
// Salt length Sign uses unless told otherwise: the digest length.
inline constexpr int kDefaultSalt = 64;
// Asks Sign for the largest salt the key allows.
inline constexpr int kMaxSalt = -1;

// SHA3-512 over data given piece by piece, so that a large payload is never
// held whole. Internal failures of the hash are faults (std::runtime_error).
class Sha3_512 {
 public:
  Sha3_512();
  ~Sha3_512();
  Sha3_512(const Sha3_512&) = delete;
  Sha3_512& operator=(const Sha3_512&) = delete;

  void Update(std::string_view data);
  // The 64-byte digest of everything given so far; the hasher then starts
  // over, empty.
  std::string Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA3-512 of `data` in one call.
std::string Sha3_512Sum(std::string_view data);

// SHA-256 over data given piece by piece, for the size and digest a site's
// catalogue gives each package file. Internal failures of the hash are faults
// (std::runtime_error).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far in lower-case hex; the hasher then
  // starts over, empty.
  std::string HexFinal();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A public-key text is the canonical PEM text of an RSA public key: the line
// "-----BEGIN PUBLIC KEY-----", the DER encoding of its SubjectPublicKeyInfo
// in base64 lines of 64 characters (the last one shorter or as long), the line
// "-----END PUBLIC KEY-----"; every line ended by LF, or every one by CR LF,
// the last line end optional. Any other text gives no usable key, so that
// nothing in the text but the key decides its short hash (qpkg::KeyHash).

// Tells whether `signature` is a valid signature of `data` for the RSA public
// key `public_pem`. Any salt length is accepted. A signature that does not
// verify gives false and no error; a key text that gives no usable RSA public
// key gives false and an error.
qio::Result<bool> Verify(std::string_view public_pem, std::string_view signature,
                         std::string_view data);

// The fingerprint of the key `public_pem`: "SHA256:" and the unpadded base64
// of the SHA-256 digest of its DER SubjectPublicKeyInfo. It names the key
// itself, whichever line ends its text has. Fails as Verify does on a key
// text that gives no usable key.
qio::Result<std::string> Fingerprint(std::string_view public_pem);

// The canonical text (LF line ends) of the RSA public key in `public_pem`,
// which may be laid out otherwise: one PEM block of PKIX contents, any label,
// no headers, only spaces, tabs, CR and LF around it. Fails on anything else.
qio::Result<std::string> CanonicalPublicKey(std::string_view public_pem);

// Signs `data` for Verify with the RSA private key in `private_pem` (PKCS #8
// or PKCS #1, not encrypted), using `salt_length` bytes of salt (0 up to the
// largest the key allows, or kMaxSalt).
qio::Result<std::string> Sign(std::string_view private_pem, std::string_view data,
                              int salt_length = kDefaultSalt);

// A new RSA key of `bits` bits (2048 to 16384): first the private key as
// PKCS #8 PEM ("PRIVATE KEY"), then the public key as PKIX PEM ("PUBLIC KEY").
qio::Result<std::pair<std::string, std::string>> GenerateKey(int bits);

}  // namespace qsign

#endif  // QSIGN_QSIGN_H_
