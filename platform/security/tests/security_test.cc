#include "platform/security/security.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

constexpr uid_t kNobody = 65534;

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Sid, TableOfUidsAndTexts) {
  struct Case {
    const char* sid;
    std::optional<uid_t> uid;
  } cases[] = {
      {"S-1-5-18", 0u},
      {"S-1-22-1-1000", 1000u},
      {"S-1-22-1-0", 0u},
      {"S-1-22-1-4294967294", 4294967294u},
      {"S-1-22-1-4294967295", std::nullopt},  // (uid_t)-1 is no user
      {"S-1-22-1-4294967296", std::nullopt},  // overflow
      {"S-1-22-1-01", std::nullopt},
      {"S-1-22-1--1", std::nullopt},
      {"S-1-22-1-", std::nullopt},
      {"S-1-22-1-12a", std::nullopt},
      {"S-1-1-0", std::nullopt},
      {"S-1-5-32-544", std::nullopt},
      {"s-1-5-18", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UidFromSid(c.sid), c.uid) << c.sid;
  }
  EXPECT_EQ(SidFromUid(0), "S-1-5-18");
  EXPECT_EQ(SidFromUid(1000), "S-1-22-1-1000");
  EXPECT_EQ(UidFromSid(SidFromUid(kNobody)), kNobody);
}

// Account lookups need a readable password database (some sandboxes keep it from other users).
bool PasswordDatabaseReadable() { return UserNameFromUid(kNobody).has_value(); }

TEST(Sid, AccountNames) {
  if (!PasswordDatabaseReadable()) GTEST_SKIP() << "password database unreadable";
  EXPECT_EQ(AccountNameFromSid("S-1-5-18"), "SYSTEM");
  EXPECT_EQ(AccountNameFromSid(kSidEveryone), "Everyone");
  EXPECT_EQ(SidFromAccountName("system"), "S-1-5-18");
  EXPECT_EQ(SidFromAccountName("Administrators"), kSidAdministrators);
  EXPECT_EQ(SidFromAccountName("root"), "S-1-5-18");
  EXPECT_EQ(SidFromAccountName("no-such-user-hopefully"), std::nullopt);
  auto nobody = UserNameFromUid(kNobody);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(SidFromAccountName(*nobody), SidFromUid(kNobody));
  EXPECT_EQ(AccountNameFromSid(SidFromUid(kNobody)), nobody);
}

TEST(Administrators, RootAlwaysAndGroupFromSetting) {
  if (!PasswordDatabaseReadable()) GTEST_SKIP() << "password database unreadable";
  EnvGuard guard("MORVASK_ADMIN_GROUP");
  unsetenv("MORVASK_ADMIN_GROUP");
  EXPECT_TRUE(IsAdministrator(0));
  EXPECT_FALSE(IsAdministrator(kNobody));

  // nobody's primary group, by number and by name, makes it an administrator.
  auto name = UserNameFromUid(kNobody);
  ASSERT_TRUE(name.has_value());
  struct passwd* pw = getpwuid(kNobody);
  ASSERT_NE(pw, nullptr);
  gid_t gid = pw->pw_gid;
  setenv("MORVASK_ADMIN_GROUP", std::to_string(gid).c_str(), 1);
  EXPECT_TRUE(IsAdministrator(kNobody));
  struct group* gr = getgrgid(gid);
  if (gr != nullptr) {
    setenv("MORVASK_ADMIN_GROUP", gr->gr_name, 1);
    EXPECT_TRUE(IsAdministrator(kNobody));
  }
  setenv("MORVASK_ADMIN_GROUP", "no-such-group-hopefully", 1);
  EXPECT_FALSE(IsAdministrator(kNobody));
  EXPECT_TRUE(IsAdministrator(0));
  // A uid without an account is in no group.
  setenv("MORVASK_ADMIN_GROUP", std::to_string(gid).c_str(), 1);
  EXPECT_FALSE(IsAdministrator(3999999));
}

TEST(InteractiveUser, OverrideThenSetting) {
  if (!PasswordDatabaseReadable()) GTEST_SKIP() << "password database unreadable";
  EnvGuard guard("MORVASK_INTERACTIVE_USER");
  setenv("MORVASK_INTERACTIVE_USER", "1234", 1);
  EXPECT_EQ(InteractiveUser(), 1234u);
  auto nobody = UserNameFromUid(kNobody);
  ASSERT_TRUE(nobody.has_value());
  setenv("MORVASK_INTERACTIVE_USER", nobody->c_str(), 1);
  EXPECT_EQ(InteractiveUser(), kNobody);
  setenv("MORVASK_INTERACTIVE_USER", "no-such-user-hopefully", 1);
  EXPECT_EQ(InteractiveUser(), std::nullopt);
  {
    ScopedInteractiveUserForTesting fixed(77);
    EXPECT_EQ(InteractiveUser(), 77u);
    {
      ScopedInteractiveUserForTesting nobody_at_console(std::nullopt);
      EXPECT_EQ(InteractiveUser(), std::nullopt);
    }
    EXPECT_EQ(InteractiveUser(), 77u);
  }
  setenv("MORVASK_INTERACTIVE_USER", "1234", 1);
  EXPECT_EQ(InteractiveUser(), 1234u);
}

TEST(Impersonation, NestsAndIsPerThread) {
  uid_t self = ProcessPrincipal();
  EXPECT_EQ(CurrentPrincipal(), self);
  EXPECT_FALSE(IsImpersonating());
  {
    ScopedImpersonation outer(1000);
    EXPECT_EQ(CurrentPrincipal(), 1000u);
    {
      ScopedImpersonation inner(kNobody);
      EXPECT_EQ(CurrentPrincipal(), kNobody);
      uid_t seen_by_other = 1;
      std::thread([&] { seen_by_other = CurrentPrincipal(); }).join();
      EXPECT_EQ(seen_by_other, self);
    }
    EXPECT_EQ(CurrentPrincipal(), 1000u);
    // RevertToSelf ends impersonation for the rest of the scope; the scope still restores.
    {
      ScopedImpersonation inner(2000);
      RevertToSelf();
      EXPECT_EQ(CurrentPrincipal(), self);
    }
    EXPECT_EQ(CurrentPrincipal(), 1000u);
  }
  EXPECT_EQ(CurrentPrincipal(), self);
  EXPECT_FALSE(IsImpersonating());

  ImpersonateUser(5);
  EXPECT_TRUE(IsImpersonating());
  EXPECT_EQ(CurrentPrincipal(), 5u);
  RevertToSelf();
  EXPECT_EQ(CurrentPrincipal(), self);
}

TEST(Impersonation, ManyThreadsKeepTheirOwn) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uid_t t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 1000; ++i) {
        ScopedImpersonation imp(100 + t);
        if (CurrentPrincipal() != 100 + t) ++wrong;
        ScopedImpersonation inner(200 + t);
        if (CurrentPrincipal() != 200 + t) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(AccessList, WhoMatchesWhat) {
  EnvGuard guard("MORVASK_ADMIN_GROUP");
  unsetenv("MORVASK_ADMIN_GROUP");
  ScopedInteractiveUserForTesting console(1000);
  AccessList list{SidFromUid(1000),
                  {{SidFromUid(1001), KEY_READ, true},
                   {kSidAdministrators, GENERIC_ALL, true},
                   {kSidInteractive, KEY_SET_VALUE, false}}};
  // The owner holds READ_CONTROL and WRITE_DAC only, plus the interactive entry.
  EXPECT_TRUE(AccessCheck(list, 1000, READ_CONTROL | WRITE_DAC));
  EXPECT_TRUE(AccessCheck(list, 1000, KEY_SET_VALUE));
  EXPECT_FALSE(AccessCheck(list, 1000, KEY_QUERY_VALUE));
  // A user entry applies to that user alone.
  EXPECT_TRUE(AccessCheck(list, 1001, KEY_READ));
  EXPECT_TRUE(AccessCheck(list, 1001, GENERIC_READ));
  EXPECT_FALSE(AccessCheck(list, 1001, KEY_SET_VALUE));
  EXPECT_FALSE(AccessCheck(list, 1002, KEY_QUERY_VALUE));
  // Administrators (uid 0 here) get GENERIC_ALL mapped to every key right.
  EXPECT_TRUE(AccessCheck(list, 0, KEY_ALL_ACCESS));
  EXPECT_EQ(GrantedAccess(list, 0), KEY_ALL_ACCESS);
  // MAXIMUM_ALLOWED passes with anything granted, fails with nothing.
  EXPECT_TRUE(AccessCheck(list, 1001, MAXIMUM_ALLOWED));
  EXPECT_FALSE(AccessCheck(list, 1002, MAXIMUM_ALLOWED));

  AccessList everyone{kSidLocalSystem, {{kSidEveryone, KEY_READ, true}}};
  EXPECT_TRUE(AccessCheck(everyone, kNobody, KEY_READ));
  EXPECT_FALSE(AccessCheck(everyone, kNobody, KEY_WRITE));
  AccessList system_only{kSidLocalSystem, {{kSidLocalSystem, GENERIC_ALL, true}}};
  EXPECT_TRUE(AccessCheck(system_only, 0, KEY_ALL_ACCESS));
  EXPECT_FALSE(AccessCheck(system_only, kNobody, KEY_QUERY_VALUE));
  AccessList empty{"", {}};
  EXPECT_FALSE(AccessCheck(empty, 0, KEY_QUERY_VALUE));
}

TEST(AccessList, TextRoundTripAndRefusals) {
  AccessList list{"S-1-5-18",
                  {{"S-1-22-1-1000", GENERIC_ALL, true}, {kSidEveryone, KEY_READ, false}}};
  std::string text = AccessListToText(list);
  EXPECT_EQ(text, "O:S-1-5-18D:(A;CI;0x10000000;;;S-1-22-1-1000)(A;;0x00020019;;;S-1-1-0)");
  EXPECT_EQ(AccessListFromText(text), list);
  AccessList empty;
  EXPECT_EQ(AccessListFromText(AccessListToText(empty)), empty);
  for (const char* bad : {"", "D:", "O:S-1-5-18", "O:S-1-5-18D:(", "O:S-1-5-18D:(A;XX;0x1;;;S-1-1-0)",
                          "O:S-1-5-18D:(D;;0x00000001;;;S-1-1-0)", "O:S-1-5-18D:(A;;1;;;S-1-1-0)",
                          "O:S-1-5-18D:(A;;0x00000001;;;bob)", "O:bobD:"}) {
    EXPECT_EQ(AccessListFromText(bad), std::nullopt) << bad;
  }
}

TEST(Process, AliveAndWatchSeeAChildEnd) {
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(to_child[1]);
    char c;
    while (read(to_child[0], &c, 1) < 0) {
    }
    _exit(0);
  }
  close(to_child[0]);
  EXPECT_TRUE(ProcessAlive(child));
  ProcessWatch watch(child);
  EXPECT_EQ(watch.pid(), child);
  EXPECT_FALSE(watch.Ended());
  EXPECT_FALSE(watch.WaitEnded(0));
  close(to_child[1]);  // lets the child end
  EXPECT_TRUE(watch.WaitEnded(-1));
  EXPECT_TRUE(watch.Ended());
  EXPECT_FALSE(ProcessAlive(child));  // a zombie has ended
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessAlive(child));
  EXPECT_TRUE(watch.Ended());  // also after reaping, whoever gets the pid next
}

TEST(Process, WatchOfAMissingProcessHasEnded) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ProcessWatch watch(child);
  EXPECT_TRUE(watch.Ended());
  EXPECT_TRUE(watch.WaitEnded(60000));
  EXPECT_FALSE(ProcessAlive(child));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-5));
  EXPECT_TRUE(ProcessAlive(getpid()));
  ProcessWatch self(getpid());
  EXPECT_FALSE(self.Ended());
}

}  // namespace
}  // namespace platform
