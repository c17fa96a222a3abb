// Verify, Sign and GenerateKey on OpenSSL's EVP interface. Keys come as PEM
// text; the signature scheme is RSASSA-PSS over the SHA3-512 digest of the
// data, with SHA3-512 as the PSS hash and as the MGF1 hash.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "qsign/qsign.h"

namespace qsign {
namespace {

using qio::Error;
using qio::Result;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// OpenSSL reports failures on a per-thread queue. Each operation starts and
// ends with it empty, so that one call's leftovers never show up in the
// message of another.
class ErrorQueueScope {
 public:
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// The message of the earliest queued failure, which names its cause, behind
// `what`; `what` alone when nothing was queued.
Error OpensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return Error(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(what + ": " + text);
}

Result<BioPtr> ReadOnlyBio(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Error("key text too long");
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return OpensslError("key text");
  return bio;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The DER SubjectPublicKeyInfo of `key`, as the encoder writes it.
Result<std::string> DerOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return OpensslError("public key DER");
  std::unique_ptr<unsigned char, OpensslFree> owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
}

// Space, tab, carriage return and line feed: all that may stand around the
// key's PEM block.
constexpr std::string_view kWhitespace = " \t\r\n";

bool OnlyWhitespace(std::string_view text) {
  return text.find_first_not_of(kWhitespace) == std::string_view::npos;
}

// The key in the PEM block that makes up `pem`, whatever the block's label
// says, read as a DER SubjectPublicKeyInfo. The text is the key and nothing
// else: one block without headers, only whitespace around it, and contents
// that are the key's own DER encoding.
Result<KeyPtr> ReadAnyLayout(std::string_view pem) {
  std::string_view body = pem.substr(std::min(pem.find_first_not_of(kWhitespace), pem.size()));
  if (pem.find("-----BEGIN ") == std::string_view::npos) {
    return Error("no PEM block in the public key");
  }
  if (!body.starts_with("-----BEGIN ")) return Error("public key: text before the PEM block");
  Result<BioPtr> bio = ReadOnlyBio(body);
  if (!bio.ok()) return bio.err;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  int read = PEM_read_bio(bio.value.get(), &name, &header, &der, &length);
  std::unique_ptr<char, OpensslFree> owned_name(name), owned_header(header);
  std::unique_ptr<unsigned char, OpensslFree> owned_der(der);
  if (read != 1) return OpensslError("public key PEM");
  if (header != nullptr && header[0] != '\0') return Error("public key: headers in the PEM block");
  // A read-only memory BIO hands out what the reader left of the text.
  if (!OnlyWhitespace(BioText(bio.value.get()))) {
    return Error("public key: text after the PEM block");
  }
  const unsigned char* next = der;
  KeyPtr key(d2i_PUBKEY(nullptr, &next, length));
  if (!key) return OpensslError("public key");
  // A strict DER reading: the block holds the key and nothing after it.
  if (next != der + length) return Error("public key: trailing data after the key");
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return Error("not an RSA public key");
  Result<std::string> canonical = DerOf(key.get());
  if (!canonical.ok()) return canonical.err;
  if (canonical.value != std::string_view(reinterpret_cast<char*>(der), length)) {
    return Error("public key: not in DER form");
  }
  return key;
}

// The canonical text of `key`: "-----BEGIN PUBLIC KEY-----", its DER in
// base64 lines of 64 characters, "-----END PUBLIC KEY-----", each line ended
// by a line feed.
Result<std::string> CanonicalText(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1) return OpensslError("write public key");
  return BioText(out.get());
}

// Whether `pem` is `canonical` as it may travel: its lines all ended by a line
// feed or all by a carriage return and a line feed, the last line end
// optional. Nothing else is left free that could steer a hash of the text.
bool InLayout(std::string_view pem, const std::string& canonical) {
  std::string crlf;
  for (char c : canonical) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (std::string_view form : {std::string_view(canonical), std::string_view(crlf)}) {
    std::string_view end = form.ends_with("\r\n") ? "\r\n" : "\n";
    if (pem == form || pem == form.substr(0, form.size() - end.size())) return true;
  }
  return false;
}

// The key of a public-key text in its canonical layout (InLayout); any other
// text gives no key.
Result<KeyPtr> ReadPublicKey(std::string_view pem) {
  Result<KeyPtr> key = ReadAnyLayout(pem);
  if (!key.ok()) return key.err;
  Result<std::string> canonical = CanonicalText(key.value.get());
  if (!canonical.ok()) return canonical.err;
  if (!InLayout(pem, canonical.value)) {
    return Error("public key: not in the canonical PEM layout");
  }
  return key;
}

// Encrypted keys are refused instead of asking for a pass phrase.
int NoPassPhrase(char*, int, int, void*) { return -1; }

Result<KeyPtr> ReadPrivateKey(std::string_view pem) {
  Result<BioPtr> bio = ReadOnlyBio(pem);
  if (!bio.ok()) return bio.err;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.value.get(), nullptr, NoPassPhrase, nullptr));
  if (!key) return OpensslError("private key");
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return Error("not an RSA private key");
  return key;
}

enum class Use { kSign, kVerify };

// A context for signing or checking a SHA3-512 digest by RSASSA-PSS with
// SHA3-512 as the hash and the MGF1 hash, and `salt` as OpenSSL's salt length.
Result<CtxPtr> PssContext(EVP_PKEY* key, Use use, int salt) {
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return OpensslError("signature context");
  int started = use == Use::kSign ? EVP_PKEY_sign_init(ctx.get())
                                  : EVP_PKEY_verify_init(ctx.get());
  if (started != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha3_512()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha3_512()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt) != 1) {
    return OpensslError("signature context");
  }
  return ctx;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<bool> Verify(std::string_view public_pem, std::string_view signature,
                    std::string_view data) {
  ErrorQueueScope queue;
  Result<KeyPtr> key = ReadPublicKey(public_pem);
  if (!key.ok()) return key.err;
  // OpenSSL would take a shorter signature as one with leading zero bytes;
  // a valid signature is exactly as long as the modulus.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.value.get()))) {
    return false;
  }
  std::string digest = Sha3_512Sum(data);
  Result<CtxPtr> ctx = PssContext(key.value.get(), Use::kVerify, RSA_PSS_SALTLEN_AUTO);
  if (!ctx.ok()) return ctx.err;
  return EVP_PKEY_verify(ctx.value.get(), Bytes(signature), signature.size(), Bytes(digest),
                         digest.size()) == 1;
}

Result<std::string> Fingerprint(std::string_view public_pem) {
  ErrorQueueScope queue;
  Result<KeyPtr> key = ReadPublicKey(public_pem);
  if (!key.ok()) return key.err;
  Result<std::string> der = DerOf(key.value.get());
  if (!der.ok()) return der.err;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(der.value.data(), der.value.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return OpensslError("fingerprint");
  }
  // Base64 of n bytes takes 4 * ceil(n / 3) characters and a closing NUL.
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                static_cast<int>(size));
  text.resize(static_cast<std::size_t>(written));
  while (text.ends_with('=')) text.pop_back();
  return "SHA256:" + text;
}

Result<std::string> CanonicalPublicKey(std::string_view public_pem) {
  ErrorQueueScope queue;
  Result<KeyPtr> key = ReadAnyLayout(public_pem);
  if (!key.ok()) return key.err;
  return CanonicalText(key.value.get());
}

Result<std::string> Sign(std::string_view private_pem, std::string_view data,
                         int salt_length) {
  ErrorQueueScope queue;
  if (salt_length < 0 && salt_length != kMaxSalt) return Error("invalid salt length");
  Result<KeyPtr> key = ReadPrivateKey(private_pem);
  if (!key.ok()) return key.err;
  int salt = salt_length == kMaxSalt ? RSA_PSS_SALTLEN_MAX : salt_length;
  Result<CtxPtr> ctx = PssContext(key.value.get(), Use::kSign, salt);
  if (!ctx.ok()) return ctx.err;
  std::string digest = Sha3_512Sum(data);
  std::size_t length = 0;
  if (EVP_PKEY_sign(ctx.value.get(), nullptr, &length, Bytes(digest), digest.size()) != 1) {
    return OpensslError("sign");
  }
  std::string signature(length, '\0');
  if (EVP_PKEY_sign(ctx.value.get(), reinterpret_cast<unsigned char*>(signature.data()),
                    &length, Bytes(digest), digest.size()) != 1) {
    return OpensslError("sign");
  }
  signature.resize(length);
  return signature;
}

Result<std::pair<std::string, std::string>> GenerateKey(int bits) {
  ErrorQueueScope queue;
  if (bits < 2048 || bits > 16384) return Error("key size must be 2048 to 16384 bits");
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return OpensslError("generate key");
  BioPtr private_pem(BIO_new(BIO_s_mem()));
  BioPtr public_pem(BIO_new(BIO_s_mem()));
  if (!private_pem || !public_pem ||
      PEM_write_bio_PrivateKey(private_pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1 ||
      PEM_write_bio_PUBKEY(public_pem.get(), key.get()) != 1) {
    return OpensslError("write key");
  }
  return std::make_pair(BioText(private_pem.get()), BioText(public_pem.get()));
}

}  // namespace qsign
