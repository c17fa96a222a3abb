// The streaming SHA3-512 hasher, on OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "qsign/qsign.h"

namespace qsign {

struct Sha3_512::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

void Start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha3_512(), nullptr) != 1) {
    throw std::runtime_error("SHA3-512: cannot start the digest");
  }
}

}  // namespace

Sha3_512::Sha3_512() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) throw std::bad_alloc();
  Start(state_->ctx);
}

Sha3_512::~Sha3_512() { EVP_MD_CTX_free(state_->ctx); }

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
