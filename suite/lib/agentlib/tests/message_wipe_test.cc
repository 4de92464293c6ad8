// Message data may carry a secret (a private-key blob, a password): agentlib's messages and the
// broker's wipe the buffers that held it before they free them. This program replaces the global
// allocation functions so that every sized release (the one containers use) is looked at for a
// marker while a test watches. Unsized releases are looked at too, over the block's usable size:
// without sized deallocation (Clang's default) containers free through the unsized form.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "broker/core/broker_message.h"
#include "suite/lib/agentlib/agentlib.h"

namespace {

constexpr char kMarker[] = "wipe-marker-9f3c51e07ab2d4";
std::atomic<bool> g_watch{false};
std::atomic<int> g_seen{0};

void Look(const void* p, std::size_t n) {
  if (g_watch.load() && p != nullptr && memmem(p, n, kMarker, sizeof kMarker - 1) != nullptr) ++g_seen;
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void operator delete(void* p) noexcept {
  if (p != nullptr) Look(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t n) noexcept {
  Look(p, n);
  std::free(p);
}

namespace {

// A private-key blob as it rides in a request: the marker within.
std::string Secret() { return std::string("key blob ").append(kMarker).append(300, 'k'); }

TEST(MessageWipe, AgentlibMessageDataAndResponse) {
  const std::string secret = Secret();
  const auto size = static_cast<uint32_t>(secret.size());
  g_seen = 0;
  g_watch = true;
  MVMA_MESSAGE m = MVMACreateMessage(0x20090001u);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MVMASetMessageData(m, secret.data(), size), AGENT_S_OK);
  EXPECT_EQ(MVMASetMessageData(m, "other", 5), AGENT_S_OK);  // the secret is replaced
  EXPECT_EQ(MVMASetMessageData(m, secret.data(), size), AGENT_S_OK);
  EXPECT_EQ(MVMASetResponseData(m, secret.data(), size), AGENT_S_OK);
  EXPECT_EQ(MVMADeleteMessage(m), AGENT_S_OK);
  g_watch = false;
  EXPECT_EQ(g_seen.load(), 0);
}

TEST(MessageWipe, BrokerMessageDataAndResponse) {
  const std::string secret = Secret();
  const auto size = static_cast<std::int32_t>(secret.size());
  g_seen = 0;
  g_watch = true;
  {
    broker::MessageRef m;
    ASSERT_EQ(broker::BrokerMessage::Create(0x20090001u, true, size, secret.data(), "1.2.3", &m),
              AGENT_S_OK);
    EXPECT_EQ(m->setResponse(size, secret.data(), AGENT_S_OK), AGENT_S_OK);
    EXPECT_EQ(m->setResponse(0, nullptr, AGENT_S_OK), AGENT_S_OK);  // the secret reply is dropped
    EXPECT_EQ(m->setResponse(size, secret.data(), AGENT_S_OK), AGENT_S_OK);
  }
  g_watch = false;
  EXPECT_EQ(g_seen.load(), 0);
}

// The watch itself sees a secret that nobody wipes.
TEST(MessageWipe, TheWatchSeesAnUnwipedRelease) {
  g_seen = 0;
  g_watch = true;
  { std::string copy = Secret(); }
  g_watch = false;
  EXPECT_GE(g_seen.load(), 1);
}

}  // namespace
