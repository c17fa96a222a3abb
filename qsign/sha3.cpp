// The streaming SHA3-512 hasher, on OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "qsign/qsign.h"

namespace qsign {

// Owns the digest context, so that it is freed even when the hasher's
// constructor fails after making it.
struct Sha3_512::State {
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) throw std::bad_alloc();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  EVP_MD_CTX* ctx;
};

namespace {

void Start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha3_512(), nullptr) != 1) {
    throw std::runtime_error("SHA3-512: cannot start the digest");
  }
}

}  // namespace

Sha3_512::Sha3_512() : state_(std::make_unique<State>()) { Start(state_->ctx); }

Sha3_512::~Sha3_512() = default;

void Sha3_512::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA3-512: cannot update the digest");
  }
}

std::string Sha3_512::Final() {
  std::string digest(kDigestSize, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(digest.data()),
                         &length) != 1 ||
      length != kDigestSize) {
    throw std::runtime_error("SHA3-512: cannot finish the digest");
  }
  Start(state_->ctx);
  return digest;
}

std::string Sha3_512Sum(std::string_view data) {
  Sha3_512 hasher;
  hasher.Update(data);
  return hasher.Final();
}

}  // namespace qsign
