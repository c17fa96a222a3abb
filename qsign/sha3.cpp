// The streaming SHA3-512 and SHA-256 hashers, on OpenSSL's EVP digest
// interface.
#include <openssl/evp.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "qio/qio.h"
#include "qsign/qsign.h"

namespace qsign {
namespace {

// One EVP digest context of the hash `md`, started at once and again after
// each Finish. The context is owned from the moment it is made, so that a
// start that fails in the constructor frees it too.
class Digest {
 public:
  Digest(const EVP_MD* md, const char* name)
      : md_(md), name_(name), ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    Start();
  }

  void Update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) Fail("update");
  }

  std::string Finish() {
    std::string digest(static_cast<size_t>(EVP_MD_get_size(md_)), '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) !=
            1 ||
        length != digest.size()) {
      Fail("finish");
    }
    Start();
    return digest;
  }

 private:
  void Start() {
    if (EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) Fail("start");
  }
  [[noreturn]] void Fail(const char* step) const {
    throw std::runtime_error(std::string(name_) + ": cannot " + step + " the digest");
  }

  const EVP_MD* md_;
  const char* name_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

struct Sha3_512::State {
  Digest digest{EVP_sha3_512(), "SHA3-512"};
};

Sha3_512::Sha3_512() : state_(std::make_unique<State>()) {}
Sha3_512::~Sha3_512() = default;
void Sha3_512::Update(std::string_view data) { state_->digest.Update(data); }
std::string Sha3_512::Final() { return state_->digest.Finish(); }

std::string Sha3_512Sum(std::string_view data) {
  Sha3_512 hasher;
  hasher.Update(data);
  return hasher.Final();
}

struct Sha256::State {
  Digest digest{EVP_sha256(), "SHA-256"};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
void Sha256::Update(std::string_view data) { state_->digest.Update(data); }
std::string Sha256::HexFinal() { return qio::Bprint(state_->digest.Finish()); }

}  // namespace qsign
