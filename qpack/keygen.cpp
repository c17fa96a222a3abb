// `qpack keygen`: a new key pair for signing packages.
#include <functional>
#include <string>

#include "qio/qio.h"
#include "qpack/files.h"
#include "qpack/qpack.h"
#include "qsign/qsign.h"

namespace qpack {

std::string PublicKeyPath(std::string_view private_path) {
  std::string stem(private_path);
  if (stem.ends_with(".pem")) stem.resize(stem.size() - 4);
  return stem + ".pub.pem";
}

qio::Error Keygen(const std::string& private_path, int bits,
                  const std::function<void()>& before_making) {
  // The private key would go under a public key's name, and its public half
  // under a name ending ".pub.pub.pem".
  if (private_path.ends_with(".pub.pem")) {
    std::string stem = private_path.substr(0, private_path.size() - 8);
    return qio::Error(private_path + " is the name of a public key; give the private key's name, " +
                      "such as " + stem + ".pem (its public half then goes to " + private_path +
                      ")");
  }
  if (bits < kFewestBits || bits > kMostBits) {
    return qio::Error(qio::Format("key size must be %d to %d bits", kFewestBits, kMostBits));
  }
  std::string public_path = PublicKeyPath(private_path);
  // Both are checked before the slow part; WriteNew refuses a late arrival.
  for (const std::string& path : {private_path, public_path}) {
    if (Exists(path)) return qio::Error(path + " exists already; it is left as it is");
  }
  if (before_making) before_making();
  qio::Result<std::pair<std::string, std::string>> key = qsign::GenerateKey(bits);
  if (!key.ok()) return key.err;
  qio::Error err = WriteNew(private_path, key.value.first, true);
  if (!err.ok()) return err;
  err = WriteNew(public_path, key.value.second, false);
  if (!err.ok()) {
    // A private key without its public half is of no use to the next attempt.
    (void)qio::RemoveFile(private_path);  // the error to report is the first
  }
  return err;
}

}  // namespace qpack
