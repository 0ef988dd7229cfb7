// The packer's proof of a patch in memory: the engine's NEW is compared as it
// is written, so a NEW that differs anywhere, ends early or runs on is
// refused, and a patch for another OLD fails in the engine's own words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/pack/verify.h"
#include "zpf/encoder.h"

namespace {

std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = uint8_t(seed >> 16);
  }
  return bytes;
}

std::vector<uint8_t> Patch(const std::vector<uint8_t>& oldData, const std::vector<uint8_t>& newData) {
  std::vector<uint8_t> patch;
  ZpfEncodeOptions options;
  options.jobs = 1;
  EXPECT_EQ(ZpfEncode(oldData.data(), oldData.size(), newData.data(), newData.size(), options, &patch),
            ZPF_ENCODE_OK);
  return patch;
}

TEST(PackVerify, OnlyTheNewThePatchBuildsPasses) {
  // Larger than the engine's pieces and the stream's buffer: the comparison
  // runs over many writes.
  const std::vector<uint8_t> oldData = Bytes(300000, 1);
  std::vector<uint8_t> newData = oldData;
  newData.insert(newData.begin() + 1000, 77, 0x5A);
  newData[200000] ^= 0xFF;
  const std::vector<uint8_t> patch = Patch(oldData, newData);

  std::vector<uint8_t> lastByte = newData, shorter = newData, longer = newData, firstByte = newData;
  lastByte.back() ^= 1;
  firstByte.front() ^= 1;
  shorter.pop_back();
  longer.push_back(0);
  const struct {
    const char* name;
    const std::vector<uint8_t>& old;
    const std::vector<uint8_t>& expected;
    const char* fault;  // nullptr: passes
  } cases[] = {
      {"the NEW it was made for", oldData, newData, nullptr},
      {"its first byte differs", oldData, firstByte, "the rebuilt file differs from NEW"},
      {"its last byte differs", oldData, lastByte, "the rebuilt file differs from NEW"},
      {"NEW is a byte shorter", oldData, shorter, "the rebuilt file differs from NEW"},
      {"NEW is a byte longer", oldData, longer, "the rebuilt file differs from NEW"},
      {"another OLD", newData, newData, "(status 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(VerifyPatchInMemory(patch, c.old, c.expected, &error), c.fault == nullptr);
    if (c.fault != nullptr) {
      EXPECT_NE(error.find("verification failed: "), std::string::npos) << error;
      EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    }
  }
}

// An empty OLD or NEW is a file like any other.
TEST(PackVerify, EmptyFilesAreProvenToo) {
  const std::vector<uint8_t> empty, some = Bytes(5000, 2);
  for (const auto& [oldData, newData] : {std::pair{empty, some}, std::pair{some, empty}}) {
    std::string error;
    EXPECT_TRUE(VerifyPatchInMemory(Patch(oldData, newData), oldData, newData, &error)) << error;
  }
}

}  // namespace
