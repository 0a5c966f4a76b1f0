/*
 * Registers a small table of resources and looks entries up again through the Windows resource
 * calls. A find gives a handle, from which the size and the bytes are then read. The failing
 * lookups check that null passes through each later step.
 */
#include "platform/win32/Resources.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const unsigned char kWave[] = {1, 2, 3};
const unsigned char kGif[] = {'G', 'I', 'F', '8', '9', 'a'};
// An entry is found either by its number, with a null name, or by its name, with the number 0.
const win32_standin::EmbeddedResource kTable[] = {
    {"WAVE", 7001, nullptr, kWave, sizeof kWave},
    {"GIF", 0, "IDG_TESTANIM", kGif, sizeof kGif},
};
// Built at namespace scope, so the table is registered before a test runs. The 2 has to match the
// entries in kTable.
const win32_standin::ResourceTableRegistrar kRegistrar(kTable, 2);

TEST(ResourcesTest, FindsByIdOrNameWithoutRegardToCase) {
  struct Case {
    HRSRC found;
    const unsigned char* data;
    DWORD size;
  };
  const Case cases[] = {
      {FindResourceW(nullptr, MAKEINTRESOURCEW(7001), L"WAVE"), kWave, 3},
      {FindResourceW(nullptr, MAKEINTRESOURCEW(7001), L"wave"), kWave, 3},
      {FindResourceW(nullptr, L"#7001", L"WAVE"), kWave, 3},
      {FindResourceA(nullptr, MAKEINTRESOURCEA(7001), "WAVE"), kWave, 3},
      {FindResourceA(nullptr, "idg_testanim", "GIF"), kGif, 6},
      {FindResourceW(nullptr, L"IDG_TESTANIM", L"Gif"), kGif, 6},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.found, nullptr);
    EXPECT_EQ(SizeofResource(nullptr, c.found), c.size);
    EXPECT_EQ(LockResource(LoadResource(nullptr, c.found)), c.data);
  }
}

TEST(ResourcesTest, MissingResourcesGiveNull) {
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(7002), L"WAVE"), nullptr);
  // The number exists, but under WAVE: type and name have to match together.
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(7001), L"GIF"), nullptr);
  // One letter short of the registered name, so a prefix is no match.
  EXPECT_EQ(FindResourceA(nullptr, "IDG_TESTANI", "GIF"), nullptr);
  EXPECT_EQ(FindResourceW(nullptr, L"#70x1", L"WAVE"), nullptr);
  EXPECT_EQ(FindResourceW(nullptr, L"#72537", L"WAVE"), nullptr);  // 72537 & 0xFFFF == 7001
  EXPECT_EQ(FindResourceW(nullptr, L"#", L"WAVE"), nullptr);
  EXPECT_EQ(FindResourceW(nullptr, nullptr, L"WAVE"), nullptr);
  EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
  EXPECT_EQ(LockResource(nullptr), nullptr);
  EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
}

}  // namespace
