// Readers share model objects under the store's shared lock: const use from several threads at
// once must be safe (built under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "driver/policy/value/policy_record.h"

namespace policy {
namespace {

TEST(SharedReaders, TextAndEncodingOfOneNodeFromManyThreads) {
  PolicyNode node;
  node.make(kNodeValue);
  ASSERT_TRUE(node.oid.parseText("1.3.6.1.4.1.7392.11.1.14.2"));
  node.value.make(kTypeString);
  ASSERT_TRUE(node.value.setBytes("shared", -1));
  std::vector<std::thread> readers;
  std::vector<std::string> texts(4);
  std::vector<size_t> sizes(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      const char* text = node.oid.text();  // the first use builds it, racing the others
      texts[i] = text != nullptr ? text : "";
      RecordBlock block;
      if (encodeRecord(node, kEncodeOid | kEncodeRestrictions, &block) == EncodeResult::kOk) {
        sizes[i] = block.size();
      }
    });
  }
  for (std::thread& t : readers) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(texts[i], "1.3.6.1.4.1.7392.11.1.14.2");
    EXPECT_EQ(sizes[i], 12u + 2 + 4 * 11 + 4 + 2 + 6);
  }
}

}  // namespace
}  // namespace policy
