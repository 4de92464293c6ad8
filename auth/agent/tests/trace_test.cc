// Message texts and the error trace.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/error_trace.h"
#include "auth/agent/messages.h"

namespace credwarden {
namespace {

std::vector<std::pair<uint32_t, std::string>> Entries(credwarden_trace_entry* const* head) {
  credwarden_error_trace* list = nullptr;
  credwarden_trace_read(head, &list);
  std::vector<std::pair<uint32_t, std::string>> out;
  for (auto* e = list; e != nullptr; e = e->next) {
    EXPECT_EQ(e->length, std::string(reinterpret_cast<char*>(e->text)).size() + 1);
    out.emplace_back(e->code, reinterpret_cast<char*>(e->text));
  }
  while (list != nullptr) {
    auto* next = list->next;
    std::free(list->text);
    std::free(list);
    list = next;
  }
  return out;
}

TEST(CredwardenMessages, NumbersAboveSixtyGiveFiftyEight) {
  EXPECT_STREQ(MessageText(0), "error");
  EXPECT_STREQ(MessageText(36), "no entries where reencryped");
  EXPECT_STREQ(MessageText(46), "Data Enchipherment");
  EXPECT_STREQ(MessageText(53), "no pincode  for key (type=%s, usage=%s) found");
  EXPECT_STREQ(MessageText(60), "Not Authenticated");
  for (uint32_t n : {61u, 1000u}) EXPECT_STREQ(MessageText(n), "Morvask Authentication Agent");
}

TEST(CredwardenMessages, LocalizedTextReplacesTheSlot) {
  SetLocalizedStringSource([](uint32_t n) -> std::optional<std::string> {
    if (n == 51) return std::string("Valmis");
    return std::nullopt;
  });
  EXPECT_STREQ(MessageText(51), "Valmis");
  EXPECT_STREQ(MessageText(52), "Cancel");
  SetLocalizedStringSource(nullptr);
}

TEST(CredwardenTrace, FormatsAndKeepsPushOrder) {
  credwarden_trace_entry* head = nullptr;
  credwarden_trace_push(&head, 16, MessageText(0), "%s: %s", MessageText(59), MessageText(60));
  // A message with arguments of its own takes the arguments after the format's.
  credwarden_trace_push(&head, 6, MessageText(0), "%s: %s", MessageText(5), MessageText(53),
                        MessageText(41), MessageText(45));
  // A client's text is never a format: "%n" and "%s" stay as they are.
  credwarden_trace_push(&head, 0, MessageText(0), "%s: %s %s", MessageText(8), "op%n%s%x",
                        MessageText(7));
  credwarden_trace_push(&head, 3, "first", "%d/%u/%x/%%", -5, 7u, 255u);
  EXPECT_EQ(Entries(&head),
            (std::vector<std::pair<uint32_t, std::string>>{
                {16, "error: Authentication: Not Authenticated"},
                {6, "error: pincode: no pincode  for key (type=RSA key, usage=Digital Signature) "
                    "found"},
                {0, "error: function: op%n%s%x not found (not exported by provider)"},
                {3, "first: -5/7/ff/%"},
            }));
  credwarden_trace_clear(&head);
  EXPECT_EQ(head, nullptr);
  credwarden_error_trace* list = reinterpret_cast<credwarden_error_trace*>(1);
  EXPECT_EQ(credwarden_trace_read(&head, &list), 0);
  EXPECT_EQ(list, nullptr);
}

TEST(CredwardenTrace, LongTextIsCutAndKeepsItsCode) {
  credwarden_trace_entry* head = nullptr;
  std::string long_text(400, 'x');
  credwarden_trace_push(&head, 12, "first", "%s", long_text.c_str());
  auto entries = Entries(&head);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 12u);
  EXPECT_EQ(entries[0].second.size(), 255u);
  EXPECT_EQ(entries[0].second.substr(0, 7), "first: ");
  credwarden_trace_clear(&head);
}

}  // namespace
}  // namespace credwarden
