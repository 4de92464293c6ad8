// The plug-in interface's records keep their natural C layout on this build: a provider compiled
// from the same field list must read the same offsets.
#include <cstddef>

#include <gtest/gtest.h>

#include "auth/client/credwarden_result.h"
#include "auth/common/credwarden_plugin.h"

namespace {

constexpr size_t P = sizeof(void*);

TEST(CredwardenPluginLayout, ClientRecord) {
  EXPECT_EQ(offsetof(credwarden_client, provider_word), 0u);
  EXPECT_EQ(offsetof(credwarden_client, identifier), 1 * P);
  EXPECT_EQ(offsetof(credwarden_client, dead), 2 * P);
  EXPECT_EQ(offsetof(credwarden_client, provider), 3 * P);
  EXPECT_EQ(offsetof(credwarden_client, event_mask), 4 * P);
  EXPECT_EQ(offsetof(credwarden_client, logon_hook), 4 * P + 4);
  EXPECT_EQ(offsetof(credwarden_client, network_provider), 5 * P);
  EXPECT_EQ(offsetof(credwarden_client, hook_state), 6 * P);
  EXPECT_EQ(offsetof(credwarden_client, call_handle), 7 * P);
  EXPECT_EQ(offsetof(credwarden_client, process_id), 8 * P);
  EXPECT_EQ(offsetof(credwarden_client, process_handle), 9 * P);
  EXPECT_EQ(offsetof(credwarden_client, existing_client), 10 * P);
  EXPECT_EQ(offsetof(credwarden_client, trace_push), 11 * P);
  EXPECT_EQ(offsetof(credwarden_client, trace_clear), 12 * P);
  EXPECT_EQ(offsetof(credwarden_client, trace_read), 13 * P);
  EXPECT_EQ(offsetof(credwarden_client, trace_head), 14 * P);
  EXPECT_EQ(sizeof(credwarden_client), 15 * P);
}

TEST(CredwardenPluginLayout, HookAndTokenState) {
  EXPECT_EQ(offsetof(gina_hook_state, event), 0u);
  EXPECT_EQ(offsetof(gina_hook_state, release), P);
  EXPECT_EQ(offsetof(gina_hook_state, active), P + 4);
  EXPECT_EQ(offsetof(gina_hook_state, state_value), P + 8);
  EXPECT_EQ(offsetof(gina_hook_state, passphrase), 3 * P);
  EXPECT_EQ(offsetof(gina_hook_state, callback_value), 4 * P);
  EXPECT_EQ(sizeof(gina_hook_state), 5 * P);

  EXPECT_EQ(offsetof(credwarden_token_state, event), 0u);
  EXPECT_EQ(offsetof(credwarden_token_state, state_bits), P);
  EXPECT_EQ(offsetof(credwarden_token_state, hook_only), P + 4);
  EXPECT_EQ(sizeof(credwarden_token_state), 2 * P);
}

TEST(CredwardenPluginLayout, ProviderEntryAndLists) {
  EXPECT_EQ(offsetof(credwarden_provider, name), 0u);
  EXPECT_EQ(offsetof(credwarden_provider, operations), P);
  EXPECT_EQ(offsetof(credwarden_provider, find), 2 * P);
  EXPECT_EQ(offsetof(credwarden_provider, unload), 3 * P);
  EXPECT_EQ(offsetof(credwarden_provider, private_state), 4 * P);
  EXPECT_EQ(offsetof(credwarden_provider, token_state), 5 * P);
  EXPECT_EQ(offsetof(credwarden_provider, credential_store), 6 * P);
  EXPECT_EQ(sizeof(credwarden_provider), 7 * P);

  EXPECT_EQ(offsetof(credwarden_function_entry, name), 0u);
  EXPECT_EQ(offsetof(credwarden_function_entry, function), P);
  EXPECT_EQ(sizeof(credwarden_function_entry), 2 * P);

  EXPECT_EQ(offsetof(credwarden_host_list, head), 0u);
  EXPECT_EQ(offsetof(credwarden_host_list, cursor), P);
  EXPECT_EQ(sizeof(credwarden_host_list), 2 * P);
  EXPECT_EQ(offsetof(credwarden_host_node, next), 0u);
  EXPECT_EQ(offsetof(credwarden_host_node, previous), P);
  EXPECT_EQ(offsetof(credwarden_host_node, item), 2 * P);
  EXPECT_EQ(offsetof(credwarden_host_node, size), 3 * P);
  EXPECT_EQ(sizeof(credwarden_host_node), 4 * P);
}

TEST(CredwardenPluginLayout, HostServicesTableHasTwentySlotsInOrder) {
  EXPECT_EQ(sizeof(credwarden_host_services), 20 * P);
  EXPECT_EQ(offsetof(credwarden_host_services, host_log), 0u);
  EXPECT_EQ(offsetof(credwarden_host_services, host_set_setting_callback), 5 * P);
  EXPECT_EQ(offsetof(credwarden_host_services, host_list_add), 6 * P);
  EXPECT_EQ(offsetof(credwarden_host_services, host_list_first), 10 * P);
  EXPECT_EQ(offsetof(credwarden_host_services, host_get_message_text), 12 * P);
  EXPECT_EQ(offsetof(credwarden_host_services, host_register_timeout), 13 * P);
  EXPECT_EQ(offsetof(credwarden_host_services, host_register_event), 16 * P);
  EXPECT_EQ(offsetof(credwarden_host_services, host_set_event), 19 * P);
}

TEST(CredwardenPluginLayout, WireRecords) {
  EXPECT_EQ(offsetof(credwarden_buffer, size), 0u);
  EXPECT_EQ(offsetof(credwarden_buffer, data), P);
  EXPECT_EQ(offsetof(credwarden_buffer, next), 2 * P);
  EXPECT_EQ(offsetof(credwarden_error_trace, code), 0u);
  EXPECT_EQ(offsetof(credwarden_error_trace, length), 4u);
  EXPECT_EQ(offsetof(credwarden_error_trace, text), 8u);
  EXPECT_EQ(offsetof(credwarden_error_trace, next), 8u + P);
  EXPECT_EQ(offsetof(credwarden_key_properties, list), P);
}

TEST(CredwardenResult, NamesAndUnknown) {
  EXPECT_STREQ(credwarden_result_name(CREDWARDEN_OK), "CREDWARDEN_OK");
  EXPECT_STREQ(credwarden_result_name(CREDWARDEN_NOT_ALLOWED), "CREDWARDEN_NOT_ALLOWED");
  EXPECT_STREQ(credwarden_result_name(CREDWARDEN_PASSPHRASE_ERROR), "CREDWARDEN_PASSPHRASE_ERROR");
  EXPECT_STREQ(credwarden_result_name(26), "unknown error");
  EXPECT_STREQ(credwarden_result_name(0xFFFFFFFFu), "unknown error");
}

}  // namespace
