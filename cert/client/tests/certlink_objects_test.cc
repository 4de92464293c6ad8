// certlink's handles without a broker: the export list and the blob's layout, certificates, CRLs,
// search keys and constraints, result lists and files.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "cert/client/certlink.h"
#include "cert/client/certlink_objects.h"
#include "cert/common/crh_packet.h"
#include "suite/lib/certkit/certkit.h"
#include "tests/support/exports.h"
#include "tests/support/openssl_cli.h"
#include "tests/support/temp_root.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::RunOpenssl;
using testing_support::WriteWholeFile;

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(CertlinkExports, ExactlyTheFiftyFiveFunctionsAndTheBlobLayout) {
  const std::set<std::string> expected = {
      "CertlinkCertListIsEmpty", "CertlinkCertListFirst", "CertlinkCertListLast",
      "CertlinkCertListNext", "CertlinkCertListPrev", "CertlinkCertListCurrent",
      "CertlinkGetSearchState", "CertlinkCertListFree", "CertlinkSearchAllocate",
      "CertlinkSearchFree", "CertlinkSearchSetUnixTime", "CertlinkSearchSetKeys",
      "CertlinkSearchSetKeyType", "CertlinkSearchSetKeyUsage", "CertlinkSearchSetPathLength",
      "CertlinkSearchSetRule", "CertlinkSearchSetGroupModeOn", "CertlinkSearchKeyAllocate",
      "CertlinkSearchKeyFree", "CertlinkSearchKeySetDN", "CertlinkSearchKeySetDNDer",
      "CertlinkSearchKeySetDNS", "CertlinkSearchKeySetEmail", "CertlinkSearchKeySetURI",
      "CertlinkSearchKeySetOID", "CertlinkSearchKeySetIP", "CertlinkSearchKeySetPublicKey",
      "CertlinkValidityAllocate", "CertlinkValidityFree", "CertlinkCertAllocate",
      "CertlinkCertFree", "CertlinkCertSetBer", "CertlinkCertGetBer", "CertlinkCertGetSubjectDN",
      "CertlinkCertGetSubjectDNDer", "CertlinkCertGetSerialNumber", "CertlinkCertGetPublicKey",
      "CertlinkCrlAllocate", "CertlinkCrlFree", "CertlinkCrlSetBer", "CertlinkCrlReadFromFile",
      "CertlinkPublicKeyAllocate", "CertlinkPublicKeyFree", "CertlinkReadFile",
      "CertlinkStringFree", "CertlinkDelayLoadInitialize", "CertlinkCertAddAsync",
      "CertlinkCrlAddAsync", "CertlinkSearchAsync", "CertlinkSearchPathAsync",
      "CertlinkCaNamesAsync", "CertlinkCertRequestAsync", "CertlinkCertRequestRemoveAsync",
      "CertlinkStatusAsync", "CertlinkProcessAsyncResponce"};
  // A set silently merges a name typed twice. One duplicate would leave 54 entries and stop the
  // test here, before the comparison could mislead.
  ASSERT_EQ(expected.size(), 55u);
  // Equality works both ways: a function dropped from the library and a symbol exported by
  // accident both fail.
  EXPECT_EQ(testing_support::ExportedSymbols(CERTLINK_SO_PATH), expected);

  // {pointer to bytes, 32-bit length} in natural layout.
  EXPECT_EQ(offsetof(CERTLINK_KEY_BLOB, data), 0u);
  // These values hold for 8-byte pointers: the length occupies bytes 8 to 11, and 4 bytes of
  // padding bring the size to 16 so that the pointer stays aligned in arrays.
  EXPECT_EQ(offsetof(CERTLINK_KEY_BLOB, length), 8u);
  EXPECT_EQ(sizeof(CERTLINK_KEY_BLOB), 16u);
  EXPECT_EQ(CertlinkDelayLoadInitialize(), 0u);
}

// The root, key and certificate are made once for the suite, so tests may read them but must not
// change them. Files that one test leaves under the root are still there for the next.
class CertlinkObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing_support::TempMachineRoot;
    const std::string& d = root_->path();
    // The serial number has 30 digits, too many for 64 bits, so its getter has to convert a big
    // integer to text. key.pem stays in the root because MakeCrl signs with it later.
    ASSERT_TRUE(RunOpenssl(d, "req -x509 -new -newkey rsa:2048 -nodes -keyout key.pem -days 30"
                              " -set_serial 123456789012345678901234567890 -utf8"
                              " -subj '/C=DE/O=Example/CN=Host One' -outform DER -out cert.der"));
    cert_der_ = new std::string(ReadWholeFile(d + "/cert.der"));
    ASSERT_FALSE(cert_der_->empty());
  }
  static void TearDownTestSuite() {
    // If openssl failed during set-up this is still null, and deleting null does nothing.
    delete cert_der_;
    delete root_;
  }
  void SetUp() override {
    // This runs before each test while the root lasts for the whole suite, so from the second test
    // on mkdir fails with EEXIST, which counts as success.
    ASSERT_EQ(::mkdir((root_->path() + "/c").c_str(), 0755) == 0 || errno == EEXIST, true);
  }
  static std::string Dir() { return root_->path(); }

  // A CRL issued by the test certificate's key, in DER.
  static std::string MakeCrl() {
    BIO* bio = BIO_new_file((Dir() + "/key.pem").c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // d2i_X509 moves the pointer it is given past what it decoded, so it gets a local one.
    const unsigned char* p = U(*cert_der_);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der_->size()));
    X509_CRL* crl = X509_CRL_new();
    // The version field counts from zero, so 1 stands for a version 2 CRL.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(cert));
    ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
    // The set1 form copies the time, so now still belongs to this function and is freed below.
    X509_CRL_set1_lastUpdate(crl, now);
    // Signing comes after the version, issuer and time are set, because the signature covers them.
    X509_CRL_sign(crl, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl, &der);
    // Given a null pointer, i2d_X509_CRL allocates the buffer itself. An encoding error returns a
    // negative number, which becomes length 0 here, and the caller asserts that the result is not
    // empty.
    std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    ASN1_TIME_free(now);
    X509_CRL_free(crl);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

  static testing_support::TempMachineRoot* root_;
  static std::string* cert_der_;
};
testing_support::TempMachineRoot* CertlinkObjects::root_ = nullptr;
std::string* CertlinkObjects::cert_der_ = nullptr;

TEST_F(CertlinkObjects, CertificateGetters) {
  CERTLINK_CERT cert = CertlinkCertAllocate();
  ASSERT_NE(cert, nullptr);
  const unsigned char* der = nullptr;
  uint32_t length = 0;
  char* text = nullptr;
  // An empty certificate gives the toolkit's failure from every getter.
  EXPECT_EQ(CertlinkCertGetBer(cert, &der, &length), CERTLINK_E_FAILED);
  EXPECT_EQ(CertlinkCertGetSubjectDN(cert, &text), CERTLINK_E_FAILED);
  EXPECT_EQ(CertlinkCertGetSerialNumber(cert, &text), CERTLINK_E_FAILED);
  EXPECT_EQ(CertlinkCertSetBer(U("garbage"), 7, cert), CERTLINK_E_FAILED);
  // Trailing bytes are not a certificate.
  const std::string longer = *cert_der_ + "x";
  // The certificate's own DER is intact here, so a setter that only checked whether decoding
  // succeeded would accept it. The decoded structure has to use up the whole given length.
  EXPECT_EQ(CertlinkCertSetBer(U(longer), static_cast<uint32_t>(longer.size()), cert),
            CERTLINK_E_FAILED);

  ASSERT_EQ(CertlinkCertSetBer(U(*cert_der_), static_cast<uint32_t>(cert_der_->size()), cert), 0u);
  ASSERT_EQ(CertlinkCertGetBer(cert, &der, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(der), length), *cert_der_);
  // These bytes stay with the handle: the test does not free them and reads them only before
  // CertlinkCertFree. The texts and the name's DER below are the caller's to release.
  const unsigned char* again = nullptr;
  ASSERT_EQ(CertlinkCertGetBer(cert, &again, &length), 0u);
  EXPECT_EQ(again, der);  // the object's own bytes, not a copy

  ASSERT_EQ(CertlinkCertGetSubjectDN(cert, &text), 0u);
  // The text runs in the reverse of the encoded order: /C=DE/O=Example/CN=Host One comes out with
  // CN first and C last.
  EXPECT_STREQ(text, "CN=Host One,O=Example,C=DE");
  CertlinkStringFree(text);

  unsigned char* name_der = nullptr;
  ASSERT_EQ(CertlinkCertGetSubjectDNDer(cert, &name_der, &length), 0u);
  X509_NAME* from_text = nullptr;
  ASSERT_EQ(CkNameFromText("CN=Host One,O=Example,C=DE", &from_text), CK_OK);
  const unsigned char* p = name_der;
  X509_NAME* decoded = d2i_X509_NAME(nullptr, &p, length);
  ASSERT_NE(decoded, nullptr);
  // X509_NAME_cmp compares canonical forms, so the same text held in a different ASN.1 string type
  // still counts as equal. A comparison of raw bytes would not allow for that.
  EXPECT_EQ(X509_NAME_cmp(decoded, from_text), 0);
  X509_NAME_free(decoded);
  X509_NAME_free(from_text);
  // CertlinkStringFree releases this binary buffer as well as the texts.
  CertlinkStringFree(name_der);

  ASSERT_EQ(CertlinkCertGetSerialNumber(cert, &text), 0u);
  EXPECT_STREQ(text, "123456789012345678901234567890");
  CertlinkStringFree(text);

  // The public key replaces what the blob held, in certkit's blob form.
  CERTLINK_KEY_BLOB* blob = CertlinkPublicKeyAllocate();
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->data, nullptr);
  EXPECT_EQ(blob->length, 0u);
  // The blob starts out in use, with 3 bytes. The later comparison covers data and length
  // together, so a length left at 3 would fail it.
  blob->data = static_cast<unsigned char*>(std::malloc(3));
  blob->length = 3;
  ASSERT_EQ(CertlinkCertGetPublicKey(cert, blob), 0u);
  p = U(*cert_der_);
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der_->size()));
  uint8_t* expected = nullptr;
  uint32_t expected_length = 0;
  // X509_get0_pubkey lends the key without giving up ownership, so only x is freed. The exported
  // buffer goes back to certkit together with its length.
  ASSERT_EQ(CkPublicKeyExport(X509_get0_pubkey(x), &expected, &expected_length), CK_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob->data), blob->length),
            std::string(reinterpret_cast<char*>(expected), expected_length));
  CkFree(expected, expected_length);
  X509_free(x);
  EXPECT_EQ(CertlinkPublicKeyFree(blob), 0u);
  EXPECT_EQ(CertlinkCertFree(cert), 0u);
}

// Each key setter puts its entry at the front, so the expected list reads in the reverse order of
// the eight accepted calls. The refused calls leave no trace in it.
TEST_F(CertlinkObjects, KeysGoToTheFrontAndAttachOnce) {
  CERTLINK_KEY_LIST keys = CertlinkSearchKeyAllocate();
  ASSERT_NE(keys, nullptr);
  // A length of 0 means that the text is measured as a C string.
  ASSERT_EQ(CertlinkSearchKeySetDNS("host.example\0junk", 0, keys), 0u);  // up to the NUL
  ASSERT_EQ(CertlinkSearchKeySetEmail("a@b.example", 3, keys), 0u);
  // The address contains zero bytes, so the length of 4 matters: measured as a C string it would
  // end after its first byte.
  ASSERT_EQ(CertlinkSearchKeySetIP("\x0a\x00\x00\x01", 4, keys), 0u);
  ASSERT_EQ(CertlinkSearchKeySetURI("http://x/", 0, keys), 0u);
  ASSERT_EQ(CertlinkSearchKeySetOID("1.2.3", 0, keys), 0u);
  // Spaces around the parts and lower-case attribute names are accepted, and a length of 999,
  // beyond the end of the text, does no harm: the key equals the certificate's own subject in DER.
  ASSERT_EQ(CertlinkSearchKeySetDN(" cn=Host One , o=Example,c=DE", 999, keys), 0u);
  EXPECT_EQ(CertlinkSearchKeySetDN("XX=nothing", 0, keys), CERTLINK_E_FAILED);
  // The header promises one byte of content that is not there, so the name cannot be decoded.
  EXPECT_EQ(CertlinkSearchKeySetDNDer(U("\x30\x01"), 2, keys), CERTLINK_E_FAILED);

  // The name's DER as a key of its own, from a certificate's subject.
  const unsigned char* p = U(*cert_der_);
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der_->size()));
  unsigned char* subject = nullptr;
  const int subject_len = i2d_X509_NAME(X509_get_subject_name(x), &subject);
  ASSERT_EQ(CertlinkSearchKeySetDNDer(subject, static_cast<uint32_t>(subject_len), keys), 0u);

  uint8_t* pub = nullptr;
  uint32_t pub_len = 0;
  ASSERT_EQ(CkPublicKeyExport(X509_get0_pubkey(x), &pub, &pub_len), CK_OK);
  CERTLINK_KEY_BLOB blob = {pub, pub_len};
  ASSERT_EQ(CertlinkSearchKeySetPublicKey(&blob, keys), 0u);
  // One byte short, the blob no longer parses. This and the empty blob below give the public key
  // error instead of the general one.
  CERTLINK_KEY_BLOB broken = {pub, pub_len - 1};
  EXPECT_EQ(CertlinkSearchKeySetPublicKey(&broken, keys), CERTLINK_E_PUBLIC_KEY);
  CERTLINK_KEY_BLOB empty = {nullptr, 0};
  EXPECT_EQ(CertlinkSearchKeySetPublicKey(&empty, keys), CERTLINK_E_PUBLIC_KEY);
  CkFree(pub, pub_len);
  unsigned char hash[20];
  unsigned int hash_len = 0;
  // The list stores a public key as a 20-byte SHA-1 hash and not as the blob. OpenSSL's digest of
  // the certificate's key gives the value to compare with.
  ASSERT_EQ(X509_pubkey_digest(x, EVP_sha1(), hash, &hash_len), 1);

  const std::string subject_der(reinterpret_cast<char*>(subject), subject_len);
  const crh::KeyList expected = {
      {crh::kKeyPublicKeyHash, std::string(reinterpret_cast<char*>(hash), 20), 0},
      {crh::kKeyDn, subject_der, 0},
      {crh::kKeyDn, subject_der, 0},  // the text names the same subject
      {crh::kKeyOid, "1.2.3", 0},
      {crh::kKeyUri, "http://x/", 0},
      {crh::kKeyIp, std::string("\x0a\x00\x00\x01", 4), 0},
      {crh::kKeyEmail, "a@b", 0},
      {crh::kKeyDns, "host.example", 0},
  };
  EXPECT_EQ(keys->keys, expected);
  OPENSSL_free(subject);
  X509_free(x);

  CERTLINK_SEARCH search = CertlinkSearchAllocate();
  ASSERT_NE(search, nullptr);
  const crh::SearchConstraints defaults;
  EXPECT_EQ(search->constraints, defaults);
  // The comparison above would still pass if the default itself changed, so this one is pinned by
  // value.
  EXPECT_EQ(search->constraints.max_path_length, 0xFFFFFFFFu);
  // Attaching moves the keys: the search now holds them and the handle is left empty but usable,
  // as the next setter shows.
  ASSERT_EQ(CertlinkSearchSetKeys(keys, search), 0u);
  EXPECT_EQ(search->constraints.keys, expected);
  EXPECT_TRUE(keys->keys.empty());
  ASSERT_EQ(CertlinkSearchKeySetDNS("second", 0, keys), 0u);
  EXPECT_EQ(CertlinkSearchSetKeys(keys, search), CERTLINK_E_FAILED);  // attached already
  EXPECT_EQ(search->constraints.keys, expected);
  EXPECT_EQ(CertlinkSearchKeyFree(keys), 0u);  // frees the key it still holds

  // The times lie 3600 seconds apart, and the numbers that follow, 1, 0x80, 2 and 3, all differ,
  // so swapped arguments or a setter writing to the wrong field would show.
  EXPECT_EQ(CertlinkSearchSetUnixTime(991396800, 991400400, search), 0u);
  EXPECT_EQ(CertlinkSearchSetKeyType(1, search), 0u);
  EXPECT_EQ(CertlinkSearchSetKeyUsage(0x80, search), 0u);
  EXPECT_EQ(CertlinkSearchSetPathLength(2, search), 0u);
  EXPECT_EQ(CertlinkSearchSetRule(3, search), 0u);
  EXPECT_EQ(CertlinkSearchSetGroupModeOn(search), 0u);
  EXPECT_EQ(search->constraints.not_before, crh::Time(991396800));
  EXPECT_EQ(search->constraints.not_after, crh::Time(991400400));
  EXPECT_EQ(search->constraints.key_type, 1u);
  EXPECT_EQ(search->constraints.key_usage, 0x80u);
  EXPECT_EQ(search->constraints.max_path_length, 2u);
  EXPECT_EQ(search->constraints.rule, 3u);
  EXPECT_TRUE(search->constraints.group_mode);
  EXPECT_EQ(CertlinkSearchFree(search), 0u);

  CERTLINK_VALIDITY validity = CertlinkValidityAllocate();
  ASSERT_NE(validity, nullptr);
  EXPECT_EQ(validity->window, crh::ValidityWindow{});
  EXPECT_EQ(CertlinkValidityFree(validity), 0u);
}

// Besides the entries, the cursor has a resting place before the first and one after the last.
// Both read as null, and a step back from either returns to the nearest entry.
TEST_F(CertlinkObjects, ResultListCursor) {
  auto* empty = new CertlinkCertList;
  EXPECT_EQ(CertlinkCertListIsEmpty(empty), 1u);
  EXPECT_EQ(CertlinkCertListCurrent(empty), nullptr);
  EXPECT_EQ(CertlinkCertListFirst(empty), nullptr);
  EXPECT_EQ(CertlinkCertListLast(empty), nullptr);
  EXPECT_EQ(CertlinkCertListNext(empty), nullptr);
  EXPECT_EQ(CertlinkCertListFree(empty), 0u);

  auto* list = new CertlinkCertList;
  for (int i = 0; i < 3; ++i) {
    auto* c = new CertlinkCertificate;
    // All three hold the same DER, because the cursor checks compare handle addresses and not
    // contents.
    ASSERT_EQ(CertlinkCertSetBer(U(*cert_der_), static_cast<uint32_t>(cert_der_->size()), c), 0u);
    // The test does not free the certificates one by one; it only hands the list to
    // CertlinkCertListFree.
    list->certs.push_back(c);
  }
  list->reason = 10;
  CERTLINK_CERT a = list->certs[0], b = list->certs[1], c = list->certs[2];
  EXPECT_EQ(CertlinkCertListIsEmpty(list), 0u);
  // A new list stands on its first entry. Next gives b, c, null and null again; the second null
  // moves no further, so one Prev is enough to return to c.
  EXPECT_EQ(CertlinkCertListCurrent(list), a);
  EXPECT_EQ(CertlinkCertListNext(list), b);
  EXPECT_EQ(CertlinkCertListNext(list), c);
  EXPECT_EQ(CertlinkCertListNext(list), nullptr);
  EXPECT_EQ(CertlinkCertListNext(list), nullptr);
  EXPECT_EQ(CertlinkCertListPrev(list), c);
  EXPECT_EQ(CertlinkCertListFirst(list), a);
  // Prev from a rests before the start, and the Next after it gives a again instead of skipping to
  // b.
  EXPECT_EQ(CertlinkCertListPrev(list), nullptr);
  EXPECT_EQ(CertlinkCertListCurrent(list), nullptr);
  EXPECT_EQ(CertlinkCertListNext(list), a);
  EXPECT_EQ(CertlinkCertListLast(list), c);
  EXPECT_EQ(CertlinkCertListPrev(list), b);

  // Without a text the state gives the reason only.
  uint32_t reason = 0;
  // The preset literal shows whether the call writes to text when the list has none. It must not
  // be freed.
  char* text = const_cast<char*>("untouched");
  EXPECT_EQ(CertlinkGetSearchState(list, &reason, &text), nullptr);
  EXPECT_EQ(reason, 10u);
  EXPECT_STREQ(text, "untouched");
  list->text = "not found";
  // The return value and the output are the same pointer, so it is freed once.
  char* got = CertlinkGetSearchState(list, &reason, &text);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, text);
  EXPECT_STREQ(text, "not found");
  CertlinkStringFree(text);
  EXPECT_EQ(CertlinkCertListFree(list), 0u);
}

TEST_F(CertlinkObjects, CrlsAndFiles) {
  const std::string crl_der = MakeCrl();
  ASSERT_FALSE(crl_der.empty());
  CERTLINK_CRL crl = CertlinkCrlAllocate();
  ASSERT_NE(crl, nullptr);
  // A well-formed certificate is still not a CRL. The refusal leaves the handle usable for the
  // next call.
  EXPECT_EQ(CertlinkCrlSetBer(U(*cert_der_), static_cast<uint32_t>(cert_der_->size()), crl),
            CERTLINK_E_FAILED);
  EXPECT_EQ(CertlinkCrlSetBer(U(crl_der), static_cast<uint32_t>(crl_der.size()), crl), 0u);
  EXPECT_EQ(crl->der, crl_der);

  // PEM as openssl writes it, and bare base64 of the same DER.
  ASSERT_TRUE(WriteWholeFile(Dir() + "/crl.der", crl_der));
  ASSERT_TRUE(RunOpenssl(Dir(), "crl -inform DER -in crl.der -out c/Crl.pem"));
  const std::string pem = ReadWholeFile(Dir() + "/c/Crl.pem");
  // Keeps the base64 lines between the first newline and the END marker, line breaks included.
  const size_t begin = pem.find('\n') + 1;
  const std::string bare = pem.substr(begin, pem.find("-----END") - begin);
  ASSERT_TRUE(WriteWholeFile(Dir() + "/c/crl.b64", bare));
  // The raw DER file really exists under c, so the refusals below come from its content and not
  // from a missing file.
  ASSERT_TRUE(WriteWholeFile(Dir() + "/c/crl.der", crl_der));

  CERTLINK_CRL from_file = CertlinkCrlAllocate();
  EXPECT_EQ(CertlinkCrlReadFromFile("C:\\crl.pem", from_file), 0u);  // names without regard to case
  EXPECT_EQ(from_file->der, crl_der);
  // This handle already holds a CRL. The new one replaces it; if it were appended, the comparison
  // would fail.
  EXPECT_EQ(CertlinkCrlReadFromFile("C:\\crl.b64", from_file), 0u);
  EXPECT_EQ(from_file->der, crl_der);
  EXPECT_EQ(CertlinkCrlReadFromFile("C:\\missing.pem", from_file), CERTLINK_E_READ_FILE);
  EXPECT_EQ(CertlinkCrlReadFromFile("C:\\crl.der", from_file), CERTLINK_E_READ_FILE);
  EXPECT_EQ(CertlinkCrlReadFromFile(nullptr, from_file), CERTLINK_E_READ_FILE);
  CertlinkCrlFree(from_file);
  CertlinkCrlFree(crl);

  unsigned char* data = nullptr;
  uint32_t length = 0;
  // The second argument selects the form: 0 returns the file's bytes as they are, 1 the DER
  // decoded from them.
  ASSERT_EQ(CertlinkReadFile("C:\\crl.pem", 0, &data, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), pem);
  // A zero byte follows the counted ones, so the text also works as a C string.
  EXPECT_EQ(data[length], 0);
  CertlinkStringFree(data);
  ASSERT_EQ(CertlinkReadFile("C:\\crl.pem", 1, &data, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), crl_der);
  CertlinkStringFree(data);
  EXPECT_EQ(CertlinkReadFile("C:\\crl.der", 1, &data, &length), CERTLINK_E_READ_FILE);
  EXPECT_EQ(CertlinkReadFile("C:\\none", 0, &data, &length), CERTLINK_E_READ_FILE);
  // Null is accepted, so a caller can release an output that was never filled without checking it.
  EXPECT_EQ(CertlinkStringFree(nullptr), 0u);
}

}  // namespace
