#include "qsign/qsign.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "gtest/gtest.h"
#include "qio/qio.h"
#include "testutil/testutil.h"

namespace qsign {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Runs a command of the shell; true when it exits with status 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The contents of the first PEM block of `pem`.
std::string Der(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::string der;
  if (PEM_read_bio(in, &name, &header, &data, &length) == 1) {
    der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(in);
  return der;
}

// The base64 lines of the PEM block `pem` joined and cut into lines of
// `width`, each ended by LF.
std::string Rewrapped(const std::string& pem, size_t width) {
  size_t start = pem.find('\n') + 1;
  std::string body;
  for (char c : pem.substr(start, pem.rfind("-----END") - start)) {
    if (c != '\n') body += c;
  }
  std::string out;
  for (size_t at = 0; at < body.size(); at += width) out += body.substr(at, width) + "\n";
  return out;
}

// `der` as a PEM block labelled `label`.
std::string Pem(const std::string& label, const std::string& der) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio(out, label.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* text = nullptr;
  long length = BIO_get_mem_data(out, &text);
  std::string pem(text, static_cast<std::size_t>(length));
  BIO_free(out);
  return pem;
}

// `text` with `insert` behind its first line.
std::string InsertAfterFirstLine(const std::string& text, const std::string& insert) {
  size_t line_end = text.find('\n') + 1;
  return text.substr(0, line_end) + insert + text.substr(line_end);
}

// A DER SEQUENCE whose two-byte length (0x82 form) is written with three
// bytes instead: the same key in an encoding that is not DER.
std::string LongFormLength(const std::string& der) {
  if (der.size() < 4 || der[1] != '\x82') throw std::runtime_error("unexpected key encoding");
  return der.substr(0, 1) + "\x83" + std::string(1, '\0') + der.substr(2);
}

// Keys made once for all tests: one RSA key in the forms the tests need, as
// text and as files in `dir` for the openssl tool, and keys of other kinds.
struct Keys {
  TempDir dir;
  std::string private_pem, public_pem;  // PKCS #8 and PKIX, from GenerateKey
  std::string other_public_pem;         // another RSA key
  std::string pkcs1_private_pem, pkcs1_public_pem, encrypted_private_pem;
  std::string ec_private_pem, ec_public_pem;
  std::string pss_public_pem;  // an RSA key marked for PSS only (id-RSASSA-PSS)

  std::string File(const std::string& name) const { return dir / name; }

  Keys() {
    auto key = GenerateKey(2048);
    auto other = GenerateKey(2048);
    if (!key.ok() || !other.ok()) throw std::runtime_error("GenerateKey failed");
    private_pem = key.value.first;
    public_pem = key.value.second;
    other_public_pem = other.value.second;
    WriteFile(File("key.pem"), private_pem);
    WriteFile(File("pub.pem"), public_pem);
    std::string quiet = " 2>" + File("openssl.log");
    if (!Shell("openssl rsa -in " + File("key.pem") + " -traditional -out " +
               File("pkcs1key.pem") + quiet) ||
        !Shell("openssl rsa -pubin -in " + File("pub.pem") + " -RSAPublicKey_out -out " +
               File("pkcs1pub.pem") + quiet) ||
        !Shell("openssl pkey -in " + File("key.pem") + " -aes256 -passout pass:secret -out " +
               File("enc.pem") + quiet) ||
        !Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
               File("ec.pem") + quiet) ||
        !Shell("openssl pkey -in " + File("ec.pem") + " -pubout -out " + File("ecpub.pem") +
               quiet) ||
        !Shell("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out " +
               File("pss.pem") + quiet) ||
        !Shell("openssl pkey -in " + File("pss.pem") + " -pubout -out " +
               File("psspub.pem") + quiet)) {
      throw std::runtime_error("the openssl tool failed: " + ReadFile(File("openssl.log")));
    }
    pkcs1_private_pem = ReadFile(File("pkcs1key.pem"));
    pkcs1_public_pem = ReadFile(File("pkcs1pub.pem"));
    encrypted_private_pem = ReadFile(File("enc.pem"));
    ec_private_pem = ReadFile(File("ec.pem"));
    ec_public_pem = ReadFile(File("ecpub.pem"));
    pss_public_pem = ReadFile(File("psspub.pem"));
  }
};

const Keys& TestKeys() {
  static const Keys keys;
  return keys;
}

std::string MustSign(const std::string& private_pem, const std::string& data,
                     int salt = kDefaultSalt) {
  qio::Result<std::string> signature = Sign(private_pem, data, salt);
  EXPECT_TRUE(signature.ok()) << signature.err.message();
  return signature.value;
}

TEST(Sha3_512, KnownDigests) {
  struct Case {
    std::string data, hex;
  } cases[] = {
      {"",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {"abc",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {std::string(200, '\xa3'),
       "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
       "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qio::Bprint(Sha3_512Sum(c.data)), c.hex) << c.data.size();
  }
}

TEST(Sha3_512, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7 + i / 256);
  std::string whole = Sha3_512Sum(data);
  // Piece sizes around the 72-byte block of SHA3-512.
  for (std::size_t piece : {1, 71, 72, 73, 144, 999, 1000}) {
    Sha3_512 hasher;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      hasher.Update(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(hasher.Final(), whole) << piece;
    // Final starts the hasher over.
    EXPECT_EQ(hasher.Final(), Sha3_512Sum("")) << piece;
  }
}

TEST(Sha256, KnownDigestsInPieces) {
  struct Case {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Piece sizes around the 64-byte block of SHA-256.
    for (std::size_t piece : {1, 63, 64, 65, 4096}) {
      if (piece == 1 && c.data.size() > 1000) continue;
      Sha256 hasher;
      for (std::size_t at = 0; at < c.data.size(); at += piece) {
        hasher.Update(std::string_view(c.data).substr(at, piece));
      }
      EXPECT_EQ(hasher.HexFinal(), c.hex) << c.data.size() << " in pieces of " << piece;
      EXPECT_EQ(hasher.HexFinal(), cases[0].hex) << "HexFinal starts the hasher over";
    }
  }
}

TEST(Verify, AnySaltLengthVerifies) {
  const Keys& keys = TestKeys();
  std::string data = Sha3_512Sum("info and payload");
  // A 2048-bit key leaves room for 256 - 64 - 2 = 190 bytes of salt.
  for (int salt : {0, 1, 20, 64, 189, 190, kMaxSalt}) {
    std::string signature = MustSign(keys.private_pem, data, salt);
    EXPECT_EQ(signature.size(), 256u) << salt;
    qio::Result<bool> got = Verify(keys.public_pem, signature, data);
    EXPECT_TRUE(got.ok()) << salt << ": " << got.err.message();
    EXPECT_TRUE(got.value) << salt;
  }
  EXPECT_FALSE(Sign(keys.private_pem, data, 191).ok());
}

// A signature whose first byte is zero, so that dropping that byte leaves the
// same number: only a length check tells it from the real one.
std::string SignatureWithLeadingZero(const std::string& private_pem, const std::string& data) {
  for (int attempt = 0; attempt < 5000; ++attempt) {
    std::string signature = MustSign(private_pem, data);
    if (signature[0] == '\0') return signature;
  }
  return "";
}

TEST(Verify, ChangedDataOrSignatureDoesNotVerify) {
  const Keys& keys = TestKeys();
  std::string data = "payload digest stands here";
  std::string signature = SignatureWithLeadingZero(keys.private_pem, data);
  ASSERT_FALSE(signature.empty());
  ASSERT_TRUE(Verify(keys.public_pem, signature, data).value);

  std::string data_first_changed = data, data_last_changed = data;
  data_first_changed[0] ^= 1;
  data_last_changed.back() ^= 0x80;
  std::string bit_flipped = signature;
  bit_flipped.back() ^= 1;
  struct Case {
    const char* name;
    std::string signature, data;
  } cases[] = {
      {"first data byte changed", signature, data_first_changed},
      {"last data byte changed", signature, data_last_changed},
      {"data hashed by the caller once more", signature, Sha3_512Sum(data)},
      {"signature bit flipped", bit_flipped, data},
      {"signature one byte short", signature.substr(1), data},
      {"signature one byte long", std::string(1, '\0') + signature, data},
      {"signature empty", "", data},
      {"signature of another data", MustSign(keys.private_pem, "other"), data},
  };
  for (const Case& c : cases) {
    qio::Result<bool> got = Verify(keys.public_pem, c.signature, c.data);
    EXPECT_TRUE(got.ok()) << c.name << ": " << got.err.message();
    EXPECT_FALSE(got.value) << c.name;
  }
}

// The lines of `pem` ended by CR LF.
std::string Crlf(const std::string& pem) {
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

// The key text is the key in one layout: its lines all ended by LF or all by
// CR LF, the last line end optional.
TEST(Verify, TheCanonicalLayoutWithEitherLineEndIsTheKey) {
  const Keys& keys = TestKeys();
  std::string data = "data";
  std::string signature = MustSign(keys.private_pem, data);
  std::string crlf = Crlf(keys.public_pem);
  struct Case {
    const char* name;
    std::string key;
    bool valid;
  } cases[] = {
      {"plain", keys.public_pem, true},
      {"no line end after the block", keys.public_pem.substr(0, keys.public_pem.size() - 1), true},
      {"CRLF line ends", crlf, true},
      {"CRLF, none after the block", crlf.substr(0, crlf.size() - 2), true},
      {"another signer's key", keys.other_public_pem, false},
  };
  for (const Case& c : cases) {
    qio::Result<bool> got = Verify(c.key, signature, data);
    EXPECT_TRUE(got.ok()) << c.name << ": " << got.err.message();
    EXPECT_EQ(got.value, c.valid) << c.name;
  }
}

TEST(Verify, UnusableKeyGivesFalseWithError) {
  const Keys& keys = TestKeys();
  std::string der = Der(keys.public_pem);
  struct Case {
    const char* name;
    std::string key;
    std::string message;  // expected in full; any message when empty
  } cases[] = {
      {"empty text", "", "no PEM block in the public key"},
      {"no block", "public = none\n", "no PEM block in the public key"},
      {"EC key", keys.ec_public_pem, "not an RSA public key"},
      {"RSA key marked for PSS only", keys.pss_public_pem, "not an RSA public key"},
      {"PKCS #1 key", keys.pkcs1_public_pem, ""},
      {"private key", keys.private_pem, ""},
      {"bad base64", "-----BEGIN PUBLIC KEY-----\n@@@@\n-----END PUBLIC KEY-----\n", ""},
      {"no end line", "-----BEGIN PUBLIC KEY-----\n" + keys.public_pem.substr(27, 64) + "\n", ""},
      {"truncated DER", Pem("PUBLIC KEY", der.substr(0, der.size() - 1)), ""},
      {"garbage DER", Pem("PUBLIC KEY", "garbage"), ""},
      {"trailing bytes", Pem("PUBLIC KEY", der + std::string(2, '\0')),
       "public key: trailing data after the key"},
      // Text beside the key could steer a hash of the whole text.
      {"text before the block", "key of the signer:\n" + keys.public_pem,
       "public key: text before the PEM block"},
      {"text after the block", keys.public_pem + "end\n", "public key: text after the PEM block"},
      {"four bytes after the block", keys.public_pem + std::string("\x01\xfe\x7f\x80", 4),
       "public key: text after the PEM block"},
      {"right key first of two", keys.public_pem + keys.other_public_pem,
       "public key: text after the PEM block"},
      {"unusable second block", keys.public_pem + keys.ec_public_pem,
       "public key: text after the PEM block"},
      {"headers in the block", InsertAfterFirstLine(keys.public_pem, "Comment: steer\n\n"),
       "public key: headers in the PEM block"},
      {"length not in its shortest form", Pem("PUBLIC KEY", LongFormLength(der)),
       "public key: not in DER form"},
      // Whatever else the layout leaves free could steer the hash too.
      {"whitespace around the block", " \t\r\n" + keys.public_pem + "\n\t \r\n",
       "public key: not in the canonical PEM layout"},
      {"whitespace after the block", keys.public_pem + "\n\t \r\n",
       "public key: not in the canonical PEM layout"},
      {"odd label", Pem("SOMETHING ODD", der), "public key: not in the canonical PEM layout"},
      {"certificate label", Pem("CERTIFICATE", der), "public key: not in the canonical PEM layout"},
      {"mixed line ends", keys.public_pem.substr(0, 27) + Crlf(keys.public_pem.substr(27)),
       "public key: not in the canonical PEM layout"},
      {"lines of 76",
       "-----BEGIN PUBLIC KEY-----\n" + Rewrapped(keys.public_pem, 76) +
           "-----END PUBLIC KEY-----\n",
       "public key: not in the canonical PEM layout"},
  };
  std::string signature = MustSign(keys.private_pem, "data");
  for (const Case& c : cases) {
    qio::Result<bool> got = Verify(c.key, signature, "data");
    EXPECT_FALSE(got.value) << c.name;
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.message.empty()) {
      EXPECT_FALSE(got.err.message().empty()) << c.name;
    } else {
      EXPECT_EQ(got.err.message(), c.message) << c.name;
    }
  }
}

TEST(Sign, KeyForms) {
  const Keys& keys = TestKeys();
  struct Case {
    const char* name;
    std::string key;
    int salt;
    bool ok;
  } cases[] = {
      {"PKCS #8", keys.private_pem, kDefaultSalt, true},
      {"PKCS #1", keys.pkcs1_private_pem, kDefaultSalt, true},
      {"encrypted", keys.encrypted_private_pem, kDefaultSalt, false},
      {"EC key", keys.ec_private_pem, kDefaultSalt, false},
      {"public key", keys.public_pem, kDefaultSalt, false},
      {"empty text", "", kDefaultSalt, false},
      {"negative salt", keys.private_pem, -2, false},
  };
  for (const Case& c : cases) {
    qio::Result<std::string> signature = Sign(c.key, "data", c.salt);
    EXPECT_EQ(signature.ok(), c.ok) << c.name << ": " << signature.err.message();
    if (c.ok) {
      EXPECT_TRUE(Verify(keys.public_pem, signature.value, "data").value) << c.name;
    } else {
      EXPECT_FALSE(signature.err.message().empty()) << c.name;
    }
  }
  EXPECT_EQ(Sign(keys.ec_private_pem, "data").err.message(), "not an RSA private key");
}

TEST(GenerateKey, SizesAndForms) {
  for (int bits : {0, 1024, 2047, 16385}) {
    EXPECT_EQ(GenerateKey(bits).err.message(), "key size must be 2048 to 16384 bits") << bits;
  }
  const Keys& keys = TestKeys();
  EXPECT_EQ(keys.private_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(keys.public_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_NE(keys.public_pem, keys.other_public_pem);
}

// The openssl tool signs the SHA3-512 digest of the file it is given, just as
// Verify checks a signature of the SHA3-512 digest of its data.
TEST(Interop, OpensslSignsVerifyAccepts) {
  const Keys& keys = TestKeys();
  std::string data = Sha3_512Sum("info chunk followed by the payload");
  WriteFile(keys.File("data"), data);
  for (std::string salt : {"0", "max"}) {
    std::string sig = keys.File("openssl-" + salt + ".sig");
    ASSERT_TRUE(Shell("openssl dgst -sha3-512 -sign " + keys.File("key.pem") +
                      " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + salt +
                      " -out " + sig + " " + keys.File("data")))
        << salt;
    qio::Result<bool> got = Verify(keys.public_pem, ReadFile(sig), data);
    EXPECT_TRUE(got.ok()) << salt << ": " << got.err.message();
    EXPECT_TRUE(got.value) << salt;
    EXPECT_FALSE(Verify(keys.public_pem, ReadFile(sig), "other").value) << salt;
  }
}

TEST(Interop, SignMadeOpensslVerifies) {
  const Keys& keys = TestKeys();
  std::string data = Sha3_512Sum("info chunk followed by the payload");
  WriteFile(keys.File("data"), data);
  WriteFile(keys.File("other"), Sha3_512Sum("another payload"));
  for (int salt : {0, kDefaultSalt, kMaxSalt}) {
    std::string sig = keys.File("sign-" + std::to_string(salt) + ".sig");
    WriteFile(sig, MustSign(keys.private_pem, data, salt));
    std::string verify = "openssl dgst -sha3-512 -verify " + keys.File("pub.pem") +
                         " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto" +
                         " -signature " + sig + " ";
    EXPECT_TRUE(Shell(verify + keys.File("data") + testutil::kQuiet)) << salt;
    EXPECT_FALSE(Shell(verify + keys.File("other") + testutil::kQuiet)) << salt;
  }
}

// The fingerprint is the one a user gets from the openssl tool for the key
// file, whatever the form of the key's text.
TEST(Fingerprint, MatchesTheOpensslTool) {
  const Keys& keys = TestKeys();
  std::string out = keys.File("fingerprint.txt");
  ASSERT_TRUE(Shell("openssl pkey -pubin -in " + keys.File("pub.pem") +
                    " -outform DER | openssl dgst -sha256 -binary | openssl base64 -A > " + out));
  std::string expected = ReadFile(out);
  while (expected.ends_with('\n') || expected.ends_with('=')) expected.pop_back();
  expected = "SHA256:" + expected;

  std::string der = Der(keys.public_pem);
  struct Case {
    const char* name;
    std::string key;
  } same[] = {
      {"as written", keys.public_pem},
      {"CRLF line ends", Crlf(keys.public_pem)},
  };
  for (const Case& c : same) {
    qio::Result<std::string> got = Fingerprint(c.key);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.message();
    EXPECT_EQ(got.value, expected) << c.name;
  }
  // Another layout is no key text, until it is put into the canonical one.
  for (const std::string& other : {"\r\n " + keys.public_pem + "\t\n", Pem("SOMETHING ODD", der)}) {
    EXPECT_FALSE(Fingerprint(other).ok()) << other;
    qio::Result<std::string> canonical = CanonicalPublicKey(other);
    ASSERT_TRUE(canonical.ok()) << other << ": " << canonical.err.message();
    EXPECT_EQ(canonical.value, keys.public_pem);
    EXPECT_EQ(Fingerprint(canonical.value).value, expected);
  }
  EXPECT_EQ(expected.size(), 7u + 43u);  // 32 bytes in unpadded base64
  EXPECT_NE(Fingerprint(keys.other_public_pem).value, expected);
  for (const std::string& bad : {std::string(), keys.public_pem + "x", keys.ec_public_pem}) {
    qio::Result<std::string> got = Fingerprint(bad);
    EXPECT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.value, "") << bad;
  }
}

}  // namespace
}  // namespace qsign
