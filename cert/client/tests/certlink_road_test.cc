// certlink against the real broker: a client module whose pump hands replies to
// CertlinkProcessAsyncResponce, and a scripted certificate handler registered as
// "1.3.6.1.4.1.7392.11.1.16" that records every request packet and answers from the test's script.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "cert/client/certlink.h"
#include "cert/common/crh_packet.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/agentclient/processes.h"
#include "tests/support/openssl_cli.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentclient_test {
namespace {

using testing_support::PollUntil;

// Sends requests through a full round trip between two modules. An Async call posts an encoded
// packet to the handler, whose script returns replies for the sender; the client's pump passes
// them to CertlinkProcessAsyncResponce, which runs the callback. A reply finds its callback by
// message number, so Reply copies the number from the request. Callbacks run away from the test
// thread, so the fixture's callbacks write to a locked CallLog on which the test waits. The
// handler has to be registered before a request is posted, or the post fails.
const char kClientOid[] = "1.3.6.1.4.1.7392.32.1";

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The reply packet to `request` with `status` and `payload`.
std::string Reply(const crh::Packet& request, uint32_t status, std::string payload = {},
                  uint32_t type = 0xFFFFFFFF) {
  crh::Packet reply;
  reply.message_number = request.message_number;
  // 0xFFFFFFFF, the default argument, stands for the request's own type. Passing another type
  // makes a reply that does not fit its request.
  reply.request_type = type == 0xFFFFFFFF ? request.request_type : type;
  reply.spare = request.spare;
  reply.status = status;
  reply.payload = std::move(payload);
  return crh::crh_packet_encode(&reply);
}

// What the callbacks saw, in order.
class CallLog {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
    cv_.notify_all();
  }
  // Returns once n calls are logged or the deadline has passed. A timeout shows only as fewer than
  // n entries, so callers check the size; there may also be more than n. The result is a copy, so
  // reading it needs no lock.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait_for(hold, testing_support::kPollDeadline, [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The certificate handler played by the test.
class ScriptedHandler {
 public:
  using Script = std::function<std::vector<std::string>(const crh::Packet& request)>;

  MVMA_STATUS Start(Script script) {
    // The script is stored before the module starts, because a request may arrive as soon as the
    // handler is registered.
    script_ = std::move(script);
    return module_.Start(std::string(agentmsg::kOidCertHandler),
                         [this](MVMA_MESSAGE m) { return Handle(m); });
  }
  void Stop() { module_.Stop(); }

  // Waits by the same rule as CallLog::WaitFor: after the deadline the copy may hold fewer than n
  // requests.
  std::vector<crh::Packet> WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait_for(hold, testing_support::kPollDeadline, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::vector<std::string> Senders() {
    std::lock_guard<std::mutex> hold(mutex_);
    return senders_;
  }

 private:
  // Decodes a request, asks the script for its replies, records the request and then posts the
  // replies. Messages with another ID are acknowledged and dropped. A request that fails to decode
  // is still recorded, with whatever the decoder left in it, and gets no reply.
  MVMA_STATUS Handle(MVMA_MESSAGE message) {
    if (MVMAGetMessageID(message) != CRH_MSG_API_REQUEST) return AGENT_S_OK;
    crh::Packet request;
    const uint32_t decoded = crh::crh_packet_decode(MVMAGetMessageDataBuffer(message),
                                                    MVMAGetMessageDataSize(message), &request);
    const std::string sender = MVMAGetSenderBuffer(message);
    std::vector<std::string> replies;
    // The script runs without the lock, so it may take its time or call WaitForRequests and
    // Senders, which lock the same non-recursive mutex.
    if (decoded == 0) replies = script_(request);
    {
      // Recording comes before any reply is posted, so a test that has seen a callback will also
      // find its request. The lock ends before posting, which can take up to 2000 ms for each
      // reply.
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
      senders_.push_back(sender);
      cv_.notify_all();
    }
    QMPHANDLE raw = nullptr;
    // Replies go to whichever module sent the request, addressed by its OID.
    QmpCreatePolicyOID(sender.c_str(), &raw);
    policylib::ScopedQmpHandle to(raw);
    for (const std::string& r : replies) {
      MVMA_MESSAGE m = MVMACreateMessage(CRH_MSG_API_REPLY);
      MVMASetMessageData(m, r.data(), static_cast<uint32_t>(r.size()));
      // A failed post is reported, but the loop goes on and the message is still deleted. ASSERT
      // could not be used here, because it returns without a value.
      EXPECT_EQ(MVMAPostMessage(module_.module(), to.get(), m, 2000), AGENT_S_OK);
      MVMADeleteMessage(m);
    }
    return AGENT_S_OK;
  }

  TestModule module_;
  Script script_;
  // Guards requests_ and senders_, which grow together, so the same index in both belongs to the
  // same message. script_ is not covered, being set before the module starts.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<crh::Packet> requests_;
  std::vector<std::string> senders_;
};

class CertlinkRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new testing_support::TempMachineRoot;
    // Each certificate has its own subject, Host one or Host two, so a logged search result shows
    // which one came at which position.
    for (const char* name : {"one", "two"}) {
      ASSERT_TRUE(testing_support::RunOpenssl(
          files_->path(), std::string("req -x509 -new -newkey rsa:1024 -nodes -keyout ") + name +
                              ".key -days 30 -subj '/CN=Host " + name + "' -outform DER -out " +
                              name + ".der"));
    }
    cert_one_ = new std::string(testing_support::ReadWholeFile(files_->path() + "/one.der"));
    cert_two_ = new std::string(testing_support::ReadWholeFile(files_->path() + "/two.der"));
  }
  static void TearDownTestSuite() {
    delete cert_one_;
    delete cert_two_;
    delete files_;
  }

  void SetUp() override {
    root_ = std::make_unique<testing_support::TempMachineRoot>();
    ASSERT_TRUE(StartBroker(&broker_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    ASSERT_EQ(client_.Start(kClientOid,
                            [this](MVMA_MESSAGE m) {
                              // Only replies go to certlink; other messages are just acknowledged.
                              // The result is logged after the call returns, so after any callback
                              // it ran. A test that has seen the callback may therefore still have
                              // to wait on processed_.
                              if (MVMAGetMessageID(m) == CRH_MSG_API_REPLY) {
                                const uint32_t r = CertlinkProcessAsyncResponce(
                                    MVMAGetMessageDataBuffer(m), MVMAGetMessageDataSize(m));
                                processed_.Add(std::to_string(r));
                              }
                              return AGENT_S_OK;
                            }),
              AGENT_S_OK);
  }
  void TearDown() override {
    // Set-up is undone in reverse, so both modules stop while the broker still runs. A test may
    // have stopped the handler itself, so Stop has to accept a second call.
    handler_.Stop();
    client_.Stop();
    MVMAUninitialize();
    StopBroker(&broker_);
    root_.reset();
  }

  MVMA_MODULE session() { return client_.module(); }

  // A CRL issued with the first certificate's key, in PEM.
  static std::string MakeCrlPem() {
    BIO* in = BIO_new_file((files_->path() + "/one.key").c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    const unsigned char* p = U(*cert_one_);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_one_->size()));
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(cert));
    ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
    X509_CRL_set1_lastUpdate(crl, now);
    std::string out;
    // The signature covers the fields set above, so it comes last. If signing fails, out stays
    // empty and the test's assertion catches it.
    if (X509_CRL_sign(crl, key, EVP_sha256()) > 0) {
      BIO* mem = BIO_new(BIO_s_mem());
      PEM_write_bio_X509_CRL(mem, crl);
      char* data = nullptr;
      const long n = BIO_get_mem_data(mem, &data);
      // The text belongs to the memory BIO, so it is copied before BIO_free.
      out.assign(data, static_cast<size_t>(n));
      BIO_free(mem);
    }
    ASN1_TIME_free(now);
    X509_CRL_free(crl);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

  // The API takes a plain function and a context pointer, so the callbacks are static and get the
  // fixture back from the context, which the tests pass as this.
  static void OnStatus(void* context, CERTLINK_RESULT status) {
    auto* t = static_cast<CertlinkRoad*>(context);
    char text[32];
    std::snprintf(text, sizeof text, "status %08x", status);
    t->calls_.Add(text);
  }
  // Flattens the whole result into one line, so that a single comparison covers the status, the
  // certificates in order, the reason and the text. The callback owns the list and frees it, after
  // the texts it took from it.
  static void OnSearch(void* context, CERTLINK_RESULT status, CERTLINK_CERT_LIST list) {
    auto* t = static_cast<CertlinkRoad*>(context);
    char head[32];
    std::snprintf(head, sizeof head, "search %08x", status);
    std::string out = head;
    if (list == nullptr) {
      out += " no list";
    } else {
      for (CERTLINK_CERT c = CertlinkCertListFirst(list); c != nullptr;
           c = CertlinkCertListNext(list)) {
        char* dn = nullptr;
        CertlinkCertGetSubjectDN(c, &dn);
        out += std::string(" [") + (dn != nullptr ? dn : "?") + "]";
        CertlinkStringFree(dn);
      }
      // 99 is a marker: if the call left the reason unset, it would show up in the log.
      uint32_t reason = 99;
      char* text = nullptr;
      CertlinkGetSearchState(list, &reason, &text);
      out += " reason " + std::to_string(reason) + " text " + (text != nullptr ? text : "none");
      CertlinkStringFree(text);
      CertlinkCertListFree(list);
    }
    t->calls_.Add(out);
  }
  // Names are copied by length and neither array is freed here, unlike the list and the report in
  // the other callbacks. A null array is logged as such, which tells it apart from an empty one.
  static void OnCaNames(void* context, CERTLINK_RESULT status, char** names, uint32_t* lengths,
                        uint32_t count) {
    auto* t = static_cast<CertlinkRoad*>(context);
    // The longest line is 6 + 8 + 1 + 10 + 5 + 5 = 35 characters plus the terminator, so 48 is
    // enough.
    char head[48];
    std::snprintf(head, sizeof head, "names %08x %u%s%s", status, count,
                  names == nullptr ? " null" : "", lengths == nullptr ? " null" : "");
    std::string out = head;
    for (uint32_t i = 0; i < count; ++i) out += " [" + std::string(names[i], lengths[i]) + "]";
    t->calls_.Add(out);
  }
  // The report comes with a length and is owned by the callback, which copies it into the log
  // before releasing it.
  static void OnReport(void* context, CERTLINK_RESULT status, char* report, uint32_t length) {
    auto* t = static_cast<CertlinkRoad*>(context);
    char head[32];
    std::snprintf(head, sizeof head, "report %08x ", status);
    t->calls_.Add(head + std::string(report, length));
    CertlinkStringFree(report);
  }

  static testing_support::TempMachineRoot* files_;
  static std::string* cert_one_;
  static std::string* cert_two_;

  std::unique_ptr<testing_support::TempMachineRoot> root_;
  Child broker_;
  TestModule client_;
  ScriptedHandler handler_;
  // calls_ holds what the callbacks were given and processed_ what CertlinkProcessAsyncResponce
  // returned to the pump. A refused reply would add to the second log only.
  CallLog calls_;
  CallLog processed_;
};
testing_support::TempMachineRoot* CertlinkRoad::files_ = nullptr;
std::string* CertlinkRoad::cert_one_ = nullptr;
std::string* CertlinkRoad::cert_two_ = nullptr;

// The handler records the request and stays silent, so the request remains pending on the client's
// side.
std::vector<std::string> NoReply(const crh::Packet&) { return {}; }

// A name with a NUL inside arrives whole: the callback gets lengths, not terminated texts.
constexpr char kTwoNames[] = "names 00000000 2 [CA one] [CA\0two]";

// Calls each of the eight request functions once and compares the recorded packets with payloads
// encoded from plain structs, which shows how every argument travels.
TEST_F(CertlinkRoad, EachRequestArrivesAsItsPacket) {
  ASSERT_EQ(handler_.Start(NoReply), AGENT_S_OK);

  CERTLINK_CERT cert = CertlinkCertAllocate();
  ASSERT_EQ(CertlinkCertSetBer(U(*cert_one_), static_cast<uint32_t>(cert_one_->size()), cert), 0u);

  // A CRL issued with the first certificate's key, read back through certlink's own file reader.
  const std::string crl_pem = MakeCrlPem();
  ASSERT_FALSE(crl_pem.empty());
  ASSERT_EQ(::mkdir((root_->path() + "/c").c_str(), 0755), 0);
  // Written under the test's own root_, not files_, because that is where C:\crl.pem is looked up.
  ASSERT_TRUE(testing_support::WriteWholeFile(root_->path() + "/c/crl.pem", crl_pem));
  unsigned char* crl_bytes = nullptr;
  uint32_t crl_length = 0;
  ASSERT_EQ(CertlinkReadFile("C:\\crl.pem", 1, &crl_bytes, &crl_length), 0u);
  // This DER fills the CRL handle and also serves as the expected payload of the CRL request.
  const std::string crl_string(reinterpret_cast<char*>(crl_bytes), crl_length);
  CertlinkStringFree(crl_bytes);
  CERTLINK_CRL crl = CertlinkCrlAllocate();
  ASSERT_EQ(CertlinkCrlSetBer(U(crl_string), crl_length, crl), 0u);

  CERTLINK_KEY_LIST keys = CertlinkSearchKeyAllocate();
  CertlinkSearchKeySetDNS("host.example", 0, keys);
  CertlinkSearchKeySetEmail("a@b", 0, keys);
  CERTLINK_SEARCH search = CertlinkSearchAllocate();
  CertlinkSearchSetKeys(keys, search);
  // Attaching moved the keys into the search, so the emptied handle can go before the search is
  // sent.
  CertlinkSearchKeyFree(keys);
  CertlinkSearchSetUnixTime(991396800, 991400400, search);
  CertlinkSearchSetKeyUsage(0x80, search);
  CertlinkSearchSetKeyType(1, search);
  CertlinkSearchSetRule(3, search);
  CertlinkSearchSetPathLength(2, search);
  CertlinkSearchSetGroupModeOn(search);
  // This search and the validity keep their defaults, which is why the expected payloads use {}
  // for them.
  CERTLINK_SEARCH ca = CertlinkSearchAllocate();
  CERTLINK_VALIDITY validity = CertlinkValidityAllocate();

  // The last byte is zero, so the length is given explicitly. The request carries these bytes as
  // they are.
  const std::string key_blob = std::string("\x30\x03\x02\x01\x00", 5);
  CERTLINK_KEY_BLOB blob = {reinterpret_cast<unsigned char*>(const_cast<char*>(key_blob.data())),
                            5};
  // A null slot travels as an empty string: the second field of the expected identity is "".
  const char* identities[4] = {"10.0.0.1", nullptr, "a@b", "CN=x"};

  // The 1 before the session arrives as keep_flag in the packet.
  ASSERT_EQ(CertlinkCertAddAsync(cert, OnStatus, this, 1, session()), 0u);
  ASSERT_EQ(CertlinkCrlAddAsync(crl, OnStatus, this, session()), 0u);
  ASSERT_EQ(CertlinkSearchAsync(search, validity, OnSearch, this, session()), 0u);
  ASSERT_EQ(CertlinkSearchPathAsync(ca, search, validity, OnSearch, this, session()), 0u);
  ASSERT_EQ(CertlinkCaNamesAsync(OnCaNames, this, session()), 0u);
  // The null text after the identities travels as an empty string, the last field of the expected
  // request.
  ASSERT_EQ(CertlinkCertRequestAsync(&blob, identities, nullptr, OnStatus, this, session()), 0u);
  ASSERT_EQ(CertlinkStatusAsync(OnReport, this, session()), 0u);
  ASSERT_EQ(CertlinkCertRequestRemoveAsync(identities, OnStatus, this, session()), 0u);

  crh::SearchConstraints constraints;
  constraints.not_before = 991396800;
  constraints.not_after = 991400400;
  // The e-mail key comes first although DNS was set first, because setters add at the front.
  constraints.keys = {{crh::kKeyEmail, "a@b", 0}, {crh::kKeyDns, "host.example", 0}};
  constraints.max_path_length = 2;
  constraints.key_usage = 0x80;
  constraints.key_type = 1;
  constraints.rule = 3;
  constraints.group_mode = true;
  crh::CertAddRequest add;
  add.keep_flag = 1;
  add.record.der = *cert_one_;
  const crh::Identity identity = {"10.0.0.1", "", "a@b", "CN=x"};
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {crh::CRH_REQUEST_CERT_ADD, crh::EncodeCertAdd(add)},
      {crh::CRH_REQUEST_CRL_ADD, crh::EncodeCrlAdd(crl_string)},
      {crh::CRH_REQUEST_SEARCH, crh::EncodeSearch({constraints, {}})},
      {crh::CRH_REQUEST_SEARCH_PATH, crh::EncodeSearchPath({{}, constraints, {}})},
      {crh::CRH_REQUEST_CA_NAMES, ""},
      {crh::CRH_REQUEST_CERT_REQUEST, crh::EncodeCertRequest({key_blob, identity, ""})},
      {crh::CRH_REQUEST_STATUS, ""},
      {crh::CRH_REQUEST_CERT_REQUEST_REMOVE, crh::EncodeCertRequestRemove(identity)},
  };
  const std::vector<crh::Packet> got = handler_.WaitForRequests(expected.size());
  ASSERT_EQ(got.size(), expected.size());
  // Comparing by index relies on the handler receiving the requests in the order they were posted.
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(got[i].version, 1u);
    EXPECT_EQ(got[i].request_type, expected[i].first);
    EXPECT_EQ(got[i].status, crh::CRH_STATUS_NEW_ID);
    EXPECT_EQ(got[i].spare, 0u);
    EXPECT_EQ(got[i].payload, expected[i].second);
    // One counter: each request takes the next number (wrapping after 0x7FFFFFFE).
    if (i > 0) {
      // For example, 5 is followed by 6, and 0x7FFFFFFE by 0x7FFFFFFF % 0x7FFFFFFF = 0. Only the
      // step is checked, because the starting number is not fixed.
      EXPECT_EQ(got[i].message_number, (got[i - 1].message_number + 1) % 0x7FFFFFFF);
    }
  }
  // The handler sees the client's module as the sender, as the broker delivered it.
  for (const std::string& s : handler_.Senders()) EXPECT_EQ(s, kClientOid);

  // Posting did not take the handles over, so the caller still frees them.
  CertlinkCertFree(cert);
  CertlinkCrlFree(crl);
  CertlinkSearchFree(search);
  CertlinkSearchFree(ca);
  CertlinkValidityFree(validity);
}

TEST_F(CertlinkRoad, EachReplyTypeCallsBackWithItsArguments) {
  // Switches the answer for CA names from two names to a failure. It is atomic because the test
  // thread sets it and the handler's thread reads it.
  std::atomic<bool> ca_names_fail{false};
  ASSERT_EQ(handler_.Start([&](const crh::Packet& request) -> std::vector<std::string> {
              switch (request.request_type) {
                case crh::CRH_REQUEST_CERT_ADD:
                  // A reply without a payload is enough here: the status callback gets the
                  // packet's status unchanged.
                  return {Reply(request, CERTLINK_E_CM_SEVERE)};
                case crh::CRH_REQUEST_SEARCH: {
                  crh::SearchResult result;
                  // Only the DER is filled in. Reason and text keep their defaults and are logged
                  // as reason 0 and text none.
                  result.entries.resize(2);
                  result.entries[0].record.der = *cert_one_;
                  result.entries[1].record.der = *cert_two_;
                  return {Reply(request, 0, crh::EncodeSearchResult(result))};
                }
                case crh::CRH_REQUEST_SEARCH_PATH: {
                  crh::SearchResult result;
                  // This inner status of 3 differs from the packet's, and the expected line shows
                  // 84090005, so the callback is given the packet's status. The list still arrives
                  // with a failure, carrying reason 10 and the text.
                  result.status = 3;
                  result.reason = 10;
                  result.state_text = "not found";
                  return {Reply(request, CERTLINK_E_FAILED, crh::EncodeSearchResult(result))};
                }
                case crh::CRH_REQUEST_CA_NAMES:
                  // With no payload the callback gets count 0 and null for both arrays.
                  if (ca_names_fail) return {Reply(request, CERTLINK_E_FAILED)};
                  return {Reply(request, 0,
                                crh::EncodeCaNames({"CA one", std::string("CA\0two", 6)}))};
                case crh::CRH_REQUEST_STATUS:
                  return {Reply(request, 0, "<html>report</html>")};
                // Covers the certificate request and its removal, which need only a status.
                default:
                  return {Reply(request, 0)};
              }
            }),
            AGENT_S_OK);
  CERTLINK_CERT cert = CertlinkCertAllocate();
  ASSERT_EQ(CertlinkCertSetBer(U(*cert_one_), static_cast<uint32_t>(cert_one_->size()), cert), 0u);
  CERTLINK_SEARCH search = CertlinkSearchAllocate();
  CERTLINK_VALIDITY validity = CertlinkValidityAllocate();
  const char* identities[4] = {nullptr, "host.example", nullptr, nullptr};
  // An empty key blob together with an empty text still makes a request that is sent and answered.
  CERTLINK_KEY_BLOB none = {nullptr, 0};

  // Pairs each request with the exact line its callback should log. The cases run strictly one
  // after another, so the one that sets ca_names_fail cannot disturb the successful CA names
  // request before it.
  const struct {
    std::function<uint32_t()> request;
    std::string call;
  } cases[] = {
      {[&] { return CertlinkCertAddAsync(cert, OnStatus, this, 0, session()); },
       "status c4090001"},
      {[&] { return CertlinkSearchAsync(search, validity, OnSearch, this, session()); },
       "search 00000000 [CN=Host one] [CN=Host two] reason 0 text none"},
      {[&] { return CertlinkSearchPathAsync(search, search, validity, OnSearch, this, session()); },
       "search 84090005 reason 10 text not found"},
      {[&] { return CertlinkCaNamesAsync(OnCaNames, this, session()); },
       std::string(kTwoNames, sizeof kTwoNames - 1)},
      {[&] {
         ca_names_fail = true;
         return CertlinkCaNamesAsync(OnCaNames, this, session());
       },
       "names 84090005 0 null null"},
      {[&] { return CertlinkStatusAsync(OnReport, this, session()); },
       "report 00000000 <html>report</html>"},
      {[&] { return CertlinkCertRequestAsync(&none, identities, "", OnStatus, this, session()); },
       "status 00000000"},
      {[&] { return CertlinkCertRequestRemoveAsync(identities, OnStatus, this, session()); },
       "status 00000000"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(c.request(), 0u);
    // The log is never emptied, so the expected count grows by one with each case. An exact match
    // of the size also catches an extra callback from an earlier case.
    const std::vector<std::string> calls = calls_.WaitFor(++n);
    ASSERT_EQ(calls.size(), n);
    EXPECT_EQ(calls.back(), c.call);
  }
  // Every reply was taken.
  for (const std::string& r : processed_.WaitFor(n)) EXPECT_EQ(r, "0");
  CertlinkCertFree(cert);
  CertlinkSearchFree(search);
  CertlinkValidityFree(validity);
}

// Leaves one CA names request pending and feeds replies straight into the library from the test
// thread, so each refusal is seen as a return value. The request must survive all of them for the
// right reply to succeed afterwards.
TEST_F(CertlinkRoad, UnknownRepeatedAndMismatchedRepliesCallNothing) {
  ASSERT_EQ(handler_.Start(NoReply), AGENT_S_OK);
  ASSERT_EQ(CertlinkCaNamesAsync(OnCaNames, this, session()), 0u);
  const std::vector<crh::Packet> got = handler_.WaitForRequests(1);
  ASSERT_EQ(got.size(), 1u);
  const crh::Packet& request = got[0];

  crh::Packet other = request;
  // Lies 1000 ahead of the pending number, so it has not been handed out yet. The remainder keeps
  // it in the counter's range: 0x7FFFFFFE would give 999.
  other.message_number = (request.message_number + 1000) % 0x7FFFFFFF;
  const std::string unknown = Reply(other, 0, crh::EncodeCaNames({"x"}));
  EXPECT_EQ(CertlinkProcessAsyncResponce(unknown.data(), static_cast<uint32_t>(unknown.size())),
            CERTLINK_E_FAILED);
  // A reply of another request type under the pending number: its callback would be called with
  // the wrong arguments, so it is refused and the request stays pending.
  const std::string report = Reply(request, 0, "<html/>", crh::CRH_REQUEST_STATUS);
  EXPECT_EQ(CertlinkProcessAsyncResponce(report.data(), static_cast<uint32_t>(report.size())),
            CERTLINK_E_FAILED);
  // This payload is well formed for a search, so only the type is at odds with the pending
  // request.
  const std::string search = Reply(request, 0, crh::EncodeSearchResult({}), crh::CRH_REQUEST_SEARCH);
  EXPECT_EQ(CertlinkProcessAsyncResponce(search.data(), static_cast<uint32_t>(search.size())),
            CERTLINK_E_FAILED);
  // Bytes that do not form a packet, and null with length 0, end in an ordinary error code.
  EXPECT_EQ(CertlinkProcessAsyncResponce("short", 5), CERTLINK_E_FAILED);
  EXPECT_EQ(CertlinkProcessAsyncResponce(nullptr, 0), CERTLINK_E_FAILED);
  EXPECT_EQ(calls_.size(), 0u);

  // The right reply still arrives, through the broker.
  const std::string right = Reply(request, 0, crh::EncodeCaNames({"CA"}));
  {
    QMPHANDLE raw = nullptr;
    ASSERT_EQ(QmpCreatePolicyOID(kClientOid, &raw), 0);
    policylib::ScopedQmpHandle to(raw);
    // ScriptedHandler posts only while it handles a request, so a second module sends this reply.
    // It goes out of scope once the post has returned.
    TestModule poster;
    ASSERT_EQ(poster.Start("1.3.6.1.4.1.7392.32.2"), AGENT_S_OK);
    MVMA_MESSAGE m = MVMACreateMessage(CRH_MSG_API_REPLY);
    MVMASetMessageData(m, right.data(), static_cast<uint32_t>(right.size()));
    ASSERT_EQ(MVMAPostMessage(poster.module(), to.get(), m, 2000), AGENT_S_OK);
    MVMADeleteMessage(m);
  }
  std::vector<std::string> calls = calls_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "names 00000000 1 [CA]");
  // The refused replies above were passed in directly and never reached this log, so the first
  // entry belongs to the right reply.
  EXPECT_EQ(processed_.WaitFor(1).front(), "0");

  // A second reply with the same number finds nothing pending.
  EXPECT_EQ(CertlinkProcessAsyncResponce(right.data(), static_cast<uint32_t>(right.size())),
            CERTLINK_E_FAILED);
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(CertlinkRoad, APostWithoutAHandlerFailsAndLeavesNothingPending) {
  ASSERT_EQ(handler_.Start([](const crh::Packet& r) -> std::vector<std::string> {
              return {Reply(r, 0)};
            }),
            AGENT_S_OK);
  CERTLINK_CERT cert = CertlinkCertAllocate();
  ASSERT_EQ(CertlinkCertSetBer(U(*cert_one_), static_cast<uint32_t>(cert_one_->size()), cert), 0u);
  // A first complete exchange shows that the path works before the handler is taken away, and
  // makes the current message number known.
  ASSERT_EQ(CertlinkCertAddAsync(cert, OnStatus, this, 0, session()), 0u);
  ASSERT_EQ(calls_.WaitFor(1).size(), 1u);
  // The Async call does not return its number, so the test takes it from the recorded packet.
  const uint32_t number = handler_.WaitForRequests(1).at(0).message_number;
  handler_.Stop();

  // Nobody is registered as the certificate handler: the post gives up after its 2000 ms.
  EXPECT_EQ(CertlinkCertAddAsync(cert, OnStatus, this, 0, session()), CERTLINK_E_POST);
  crh::Packet failed;
  failed.message_number = (number + 1) % 0x7FFFFFFF;  // the number the failed request took
  failed.request_type = crh::CRH_REQUEST_CERT_ADD;
  const std::string reply = Reply(failed, 0);
  // This reply fits the failed request in number and type. Had the failed post left its callback
  // registered, OnStatus would run now and the log would grow to 2.
  EXPECT_EQ(CertlinkProcessAsyncResponce(reply.data(), static_cast<uint32_t>(reply.size())),
            CERTLINK_E_FAILED);
  EXPECT_EQ(calls_.size(), 1u);

  // Missing handles fail before anything is sent.
  EXPECT_EQ(CertlinkCertAddAsync(nullptr, OnStatus, this, 0, session()), CERTLINK_E_FAILED);
  EXPECT_EQ(CertlinkStatusAsync(nullptr, this, session()), CERTLINK_E_FAILED);
  CertlinkCertFree(cert);
}

TEST_F(CertlinkRoad, RequestsFromSeveralThreadsWhileRepliesArrive) {
  ASSERT_EQ(handler_.Start([](const crh::Packet& r) -> std::vector<std::string> {
              return {Reply(r, 0, "report " + std::to_string(r.message_number))};
            }),
            AGENT_S_OK);
  constexpr int kThreads = 4, kEach = 25;
  // Each of the 100 requests has its own slot as context, so a lost, repeated or misdirected
  // callback leaves some count other than 1.
  struct Slot {
    std::atomic<int> calls{0};
  };
  // Static storage keeps the contexts valid even for a callback that comes after the test body has
  // ended. It also outlasts a repeated run, so the counts are reset below.
  static Slot slots[kThreads * kEach];
  for (Slot& s : slots) s.calls = 0;
  // Captures nothing, which lets it convert to the plain function pointer the API takes; all it
  // needs comes through the context.
  auto on_report = [](void* context, CERTLINK_RESULT status, char* report, uint32_t length) {
    EXPECT_EQ(status, 0u);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(std::string(report, length).rfind("report ", 0), 0u);
    CertlinkStringFree(report);
    static_cast<Slot*>(context)->calls++;
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads are running. What is taken by
    // reference outlives the threads, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 2 with i = 3 uses slot 2 * 25 + 3 = 53, so no two requests share one. Failures
        // are counted here and checked after the join.
        if (CertlinkStatusAsync(on_report, &slots[t * kEach + i], session()) != 0) failures++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // An entry is added only after the library call, callback included, has returned. With 100
  // entries every callback has finished, and the slots can be read.
  EXPECT_TRUE(PollUntil([&] { return processed_.size() >= kThreads * kEach; }));
  for (const std::string& r : processed_.WaitFor(kThreads * kEach)) EXPECT_EQ(r, "0");
  for (Slot& s : slots) EXPECT_EQ(s.calls.load(), 1);
}

}  // namespace
}  // namespace agentclient_test
