// The request queue, the client list and the client handler's decisions, in-process.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/client_handler.h"
#include "auth/agent/error_trace.h"
#include "auth/agent/request_queue.h"
#include "auth/client/credwarden_result.h"
#include "tests/support/poll.h"

namespace credwarden {
namespace {

TEST(CredwardenQueue, RequestsQueuedBeforeTheDrainRunInOrderInOnePass) {
  EventLoop loop;  // not running: the test drains by hand, as the main thread would
  auto queue = RequestQueue::Create(&loop, nullptr);
  ASSERT_NE(queue, nullptr);
  constexpr int kCalls = 20;
  std::vector<int> order;
  std::vector<uint32_t> results(kCalls + 1, 99);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      credwarden_request r;
      r.kind = kRequestPlain2;
      r.function = [&order, i](const uintptr_t* args) {
        order.push_back(i);
        return static_cast<uint32_t>(args[0]);
      };
      r.args[0] = static_cast<uintptr_t>(i);
      results[i] = queue->ExecOnMainThread(&r);
    });
    // One at a time, so the order of appending is known.
    ASSERT_TRUE(testing_support::PollUntil([&] { return queue->pending() == size_t(i) + 1; }));
  }
  // A kind the main thread does not run answers 1.
  threads.emplace_back([&] {
    credwarden_request r;
    r.kind = 7;
    results[kCalls] = queue->ExecOnMainThread(&r);
  });
  ASSERT_TRUE(testing_support::PollUntil([&] { return queue->pending() == kCalls + 1; }));
  queue->RunQueuedCalls();
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kCalls; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[i], static_cast<uint32_t>(i));
  EXPECT_EQ(results[kCalls], CREDWARDEN_ERROR);
  EXPECT_EQ(queue->pending(), 0u);
}

TEST(CredwardenQueue, PostedRequestsKeepTheirTurnAndAreAnsweredByTheDrain) {
  EventLoop loop;
  auto queue = RequestQueue::Create(&loop, nullptr);
  ASSERT_NE(queue, nullptr);
  std::vector<std::string> order;
  auto post = [&](const std::string& name) {
    auto r = std::make_unique<credwarden_request>();
    r->kind = kRequestPlain2;
    r->function = [&order, name](const uintptr_t*) {
      order.push_back(name);
      return 7u;
    };
    r->on_done = [&order, name](credwarden_request& done) {
      order.push_back(name + " answered " + std::to_string(done.result));
    };
    ASSERT_TRUE(queue->Post(&r));
    EXPECT_EQ(r, nullptr);
  };
  post("a");
  uint32_t waited = 0;
  std::thread waiter([&] {
    credwarden_request r;
    r.kind = kRequestPlain2;
    r.function = [&order](const uintptr_t*) {
      order.push_back("b");
      return 5u;
    };
    waited = queue->ExecOnMainThread(&r);
  });
  ASSERT_TRUE(testing_support::PollUntil([&] { return queue->pending() == 2; }));
  post("c");
  queue->RunQueuedCalls();
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a answered 7", "b", "c", "c answered 7"}));
  EXPECT_EQ(waited, 5u);

  // A posted request left at queue destroy is released without being run or answered.
  auto held = std::make_shared<int>(0);
  auto r = std::make_unique<credwarden_request>();
  r->kind = 7;
  r->on_done = [held](credwarden_request&) { *held = 1; };
  ASSERT_TRUE(queue->Post(&r));
  queue.reset();
  EXPECT_EQ(*held, 0);
  EXPECT_EQ(held.use_count(), 1);
}

std::shared_ptr<ClientRecord> Client(const std::string& id, uint32_t mask = 0) {
  auto c = std::make_shared<ClientRecord>(::getpid(), 0, 0);
  c->SetIdentifier(id);
  c->event_mask = mask;
  c->trace_push = credwarden_trace_push;
  return c;
}

TEST(CredwardenClientList, TeardownTellsAnAttachedHookItsRecordGoes) {
  auto hook_client = Client(kLogonHookIdentifier);
  auto hook = std::make_shared<HookState>();
  hook->event = platform::CreateEvent(false, false);
  hook->active = 1;
  hook_client->logon_hook = 1;
  hook_client->hook_ref = hook;
  hook_client->hook_state = hook.get();
  {
    ClientList list;
    ASSERT_TRUE(list.Add(Client("1.2.3")));
    ASSERT_TRUE(list.Add(hook_client));
    EXPECT_FALSE(list.Remove(Client("1.2.3").get()));  // another record of the same identifier
  }
  EXPECT_EQ(hook->callback_value, kHookCallbackRecordGone);
  EXPECT_EQ(platform::WaitForSingleObject(static_cast<platform::HANDLE>(hook->event), 0),
            platform::WAIT_OBJECT_0);
}

TEST(CredwardenClientList, RemovingDuringAWalkGoesOnWithTheNext) {
  ClientList list;
  auto a = Client("a"), b = Client("b"), c = Client("c");
  list.Add(a);
  list.Add(b);
  list.Add(c);
  std::vector<std::string> seen;
  for (auto x = list.First(); x != nullptr; x = list.Next()) {
    seen.push_back(x->identifier);
    if (x == a || x == b) list.Remove(x.get());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list.size(), 1u);
}

struct Posted {
  std::string to;
  uint32_t bits;
};

TEST(CredwardenClientHandler, TokenNoticesFollowMasksAndTheHookOnlyFlag) {
  EventLoop loop;
  std::vector<Posted> posted;
  HandlerLink link;
  link.registered = [] { return true; };
  link.post_token_state = [&](const std::string& to, uint32_t bits) {
    posted.push_back({to, bits});
    return 0;
  };
  auto handler = ClientHandler::Create(&loop, link);
  ASSERT_NE(handler, nullptr);
  auto hook_client = Client(kLogonHookIdentifier, 0xFFFFFFFF);
  auto hook = std::make_shared<HookState>();
  hook->event = platform::CreateEvent(false, false);
  hook->active = 1;
  hook_client->logon_hook = 1;
  hook_client->hook_ref = hook;
  hook_client->hook_state = hook.get();
  ASSERT_EQ(handler->Connect(hook_client), CREDWARDEN_OK);
  ASSERT_EQ(handler->Connect(Client("1.9.4", 4)), CREDWARDEN_OK);

  struct Case {
    uint32_t bits;
    bool hook_only;
    std::vector<std::string> told;  // identifiers posted to
    uint32_t hook_value;            // 0: the hook is not woken
  };
  const std::vector<Case> cases = {
      {0x100, true, {}, 0x100},     // hook only: posted nothing, the bits stay
      {0x100, false, {}, 0x100},    // the kept bits go out with the flag clear; mask 4 misses
      {6, false, {"1.9.4"}, 6},
      {2, false, {}, 2},
      {8, false, {}, 0},
  };
  for (const Case& c : cases) {
    posted.clear();
    hook->callback_value = 0;
    handler->token_state()->state_bits = c.bits;
    handler->token_state()->hook_only = c.hook_only ? 1 : 0;
    handler->TokenStateNotice();
    std::vector<std::string> told;
    for (const Posted& p : posted) {
      told.push_back(p.to);
      EXPECT_EQ(p.bits, c.bits);
    }
    EXPECT_EQ(told, c.told) << c.bits;
    EXPECT_EQ(hook->callback_value, c.hook_value) << c.bits;
    EXPECT_EQ(handler->token_state()->state_bits, c.hook_only ? c.bits : 0u);
    EXPECT_EQ(handler->token_state()->hook_only, 0u);
  }
}

TEST(CredwardenClientHandler, LogonNotificationsSetTheHookState) {
  EventLoop loop;
  std::vector<int> alerts;
  HandlerLink link;
  link.send_alert = [&](int severity, uint32_t, const std::string&) {
    alerts.push_back(severity);
    return 0u;
  };
  auto handler = ClientHandler::Create(&loop, link);
  HookState hook;
  const uint8_t secret[] = {'p', 'w'};
  struct Case {
    uint32_t flags;
    bool bytes;
    int32_t state;
    bool holds_passphrase;
    std::vector<int> alerts;
  };
  const std::vector<Case> cases = {
      {0x800 | 0x8, true, GINA_KEY_NONE, false, {3}},  // only the alert
      {0x4000, true, GINA_KEY_PASSPHRASE, true, {}},
      {0x4000, false, GINA_KEY_NONE, false, {}},
      {0x8, false, GINA_KEY_SMARTCARD, false, {}},
      {0x40 | 0x20, true, GINA_KEY_NONE, false, {}},
      {0x2000, false, GINA_KEY_NONE, false, {5}},
  };
  for (const Case& c : cases) {
    alerts.clear();
    hook.state_value = GINA_KEY_NONE;
    hook.ClearPassphrase();
    EXPECT_EQ(handler->LogonNotification(c.flags, c.bytes ? secret : nullptr, c.bytes ? 2 : 0, 9,
                                         &hook),
              CREDWARDEN_OK);
    EXPECT_EQ(hook.state_value, c.state) << c.flags;
    EXPECT_EQ(hook.passphrase != nullptr, c.holds_passphrase) << c.flags;
    if (c.holds_passphrase) {
      EXPECT_STREQ(reinterpret_cast<char*>(hook.passphrase), "pw");
    }
    EXPECT_EQ(alerts, c.alerts) << c.flags;
  }
}

}  // namespace
}  // namespace credwarden

namespace credwarden {
namespace {

TEST(CredwardenClientHandler, AClientWhoseProcessEndedMakesRoomForTheSameIdentifier) {
  EventLoop loop;
  auto handler = ClientHandler::Create(&loop, {});
  pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  auto old_client = std::make_shared<ClientRecord>(child, 0, 0);  // watched before it is reaped
  ::waitpid(child, nullptr, 0);
  old_client->SetIdentifier("1.2.3");
  old_client->trace_push = credwarden_trace_push;
  ASSERT_EQ(handler->Connect(old_client), CREDWARDEN_OK);
  auto new_client = Client("1.2.3");
  EXPECT_EQ(handler->Connect(new_client), CREDWARDEN_OK);
  EXPECT_EQ(old_client->dead, 1u);
  EXPECT_EQ(handler->clients().size(), 1u);
  EXPECT_EQ(handler->clients().First(), new_client);
  // A live one of the same process: 15 and the first record; of another live process: 16.
  auto same = Client("1.2.3");
  EXPECT_EQ(handler->Connect(same), CREDWARDEN_ALREADY_INITIALIZED);
  EXPECT_EQ(same->existing_client, new_client.get());
  auto other = std::make_shared<ClientRecord>(1, 0, 0);  // init: alive, not this process
  other->SetIdentifier("1.2.3");
  other->trace_push = credwarden_trace_push;
  EXPECT_EQ(handler->Connect(other), CREDWARDEN_NOT_ALLOWED);
  credwarden_error_trace* list = nullptr;
  credwarden_trace_read(&other->trace_head, &list);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(list->text),
               "error: connect not allowed to connect, client with same oid already connected");
  std::free(list->text);
  std::free(list);
  EXPECT_EQ(handler->Disconnect(new_client.get()), CREDWARDEN_OK);
  EXPECT_EQ(handler->Disconnect(new_client.get()), CREDWARDEN_NOT_INITIALIZED);
}

}  // namespace
}  // namespace credwarden
