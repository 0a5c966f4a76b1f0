/*
 * Pins down how a CVSSTATUS becomes text and how codes from other sources are folded into its
 * number space. The printed form draws on several name lookups that can know the same number, so
 * their order decides the result; the tests check that combined result and then each lookup alone.
 * The conversions and the full extent of the library's own range are checked separately, and the
 * tests share no state.
 */
#include "support/CvsStatus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/CvsFormatter.h"

namespace {

using corvash::CvsFormatToString;
using corvash::CvsStatusArg;

// The CvsStatusArg wrapper selects the status form: eight hex digits, then the name or "unknown"
// in brackets.
std::string Printed(CVSSTATUS s) { return CvsFormatToString("{}", CvsStatusArg{s}); }

TEST(CvsStatusTest, PrintedFormFollowsLookupOrder) {
  struct Case {
    CVSSTATUS code;
    const char* printed;
  };
  // 0x80070005 is found as a whole value, so it prints E_ACCESSDENIED and not the name of its low
  // half, 5. 0x80070002 has no whole match, so its low 16 bits, 2, give ERROR_FILE_NOT_FOUND.
  const Case cases[] = {
      {0x00000000u, "0x00000000(ERROR_SUCCESS)"},                      // 0 is never CVSSTATUS_SUCCESS
      {0xEE000003u, "0xee000003(CVSSTATUS_TIMEOUT)"},                  // library names first
      {0xEE000001u, "0xee000001(CVSSTATUS_FAILED)"},
      {0xEE000076u, "0xee000076(CVSSTATUS_INVALID_CMDLINE)"},
      {0xEE000135u, "0xee000135(CVSSTATUS_MEMTEST_INV_ADDR_PATTERN)"},
      {0xEE00000Cu, "0xee00000c(unknown)"},                            // gap in the library range
      {0xEE000136u, "0xee000136(unknown)"},
      {0xE0020005u, "0xe0020005(CVSSTATUS_CR_INVALID_DEVNODE)"},
      {0xE0020001u, "0xe0020001(CVSSTATUS_CR_DEFAULT)"},
      {0xE002003Bu, "0xe002003b(CVSSTATUS_CR_INVALID_STRUCTURE_SIZE)"},
      {0xE002003Cu, "0xe002003c(CVSSTATUS_NUM_CR_RESULTS)"},
      {0xE0020000u, "0xe0020000(unknown)"},
      {0xAF000200u, "0xaf000200(CVSSTATUS_USBD_STATUS_INVALID_URB_FUNCTION)"},
      {0xEF100009u, "0xef100009(CVSSTATUS_USBD_STATUS_BAD_ENDPOINT_ADDRESS)"},
      {0xEF00000Eu, "0xef00000e(unknown)"},                            // not a listed USB status
      {0x80070005u, "0x80070005(E_ACCESSDENIED)"},                     // whole value in the Win32 names
      {0x80070002u, "0x80070002(ERROR_FILE_NOT_FOUND)"},               // Win32 facility: low 16 bits
      {0x00000002u, "0x00000002(ERROR_FILE_NOT_FOUND)"},
      {0x88890004u, "0x88890004(AUDCLNT_E_DEVICE_INVALIDATED)"},
      {0x08890001u, "0x08890001(AUDCLNT_S_BUFFER_EMPTY)"},             // audio-client success code
      {0xC0000005u, "0xc0000005(STATUS_ACCESS_VIOLATION)"},
      {0x00000102u, "0x00000102(STATUS_TIMEOUT)"},                     // WAIT_TIMEOUT is not a Win32 name here
      {0xE0010016u, "0xe0010016(unknown)"},                            // errno codes have no name
      {0xE0010000u, "0xe0010000(unknown)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printed(c.code), c.printed);
}

TEST(CvsStatusTest, EachLookupAnswersOnlyItsOwnSet) {
  // Asked directly, this lookup does name 0, although the printed form of 0 is ERROR_SUCCESS.
  EXPECT_STREQ(corvash::CvsGetStatusName(0), "CVSSTATUS_SUCCESS");
  EXPECT_STREQ(corvash::CvsGetStatusName(CVSSTATUS_PARAMETER_REJECTED), "CVSSTATUS_PARAMETER_REJECTED");
  EXPECT_EQ(corvash::CvsGetStatusName(0x80070005u), nullptr);

  EXPECT_STREQ(corvash::CvsGetWin32ErrorName(5), "ERROR_ACCESS_DENIED");
  EXPECT_STREQ(corvash::CvsGetWin32ErrorName(0x80004005u), "E_FAIL");
  // This null lets the printed form of 0x102 go on to the NT names and end as STATUS_TIMEOUT.
  EXPECT_EQ(corvash::CvsGetWin32ErrorName(0x102), nullptr);         // WAIT_TIMEOUT: not an error name
  EXPECT_EQ(corvash::CvsGetWin32ErrorName(0xEE000003u), nullptr);

  EXPECT_STREQ(corvash::CvsGetAudioClientErrorName(0x88890001u), "AUDCLNT_E_NOT_INITIALIZED");
  EXPECT_EQ(corvash::CvsGetAudioClientErrorName(0x88890000u), nullptr);

  EXPECT_STREQ(corvash::CvsGetNtStatusName(0xC0000034u), "STATUS_OBJECT_NAME_NOT_FOUND");
  EXPECT_STREQ(corvash::CvsGetNtStatusName(0x40010006u), "DBG_PRINTEXCEPTION_C");
  EXPECT_EQ(corvash::CvsGetNtStatusName(0xEE000003u), nullptr);
  EXPECT_STREQ(corvash::CvsGetNtStatusName(3), "STATUS_WAIT_3");
}

TEST(CvsStatusTest, ConversionsIntoTheCodeSpace) {
  EXPECT_EQ(corvash::CvsStatusFromErrno(EINVAL), 0xE0010016u);
  // 0x12345 keeps 0x2345. Adding it unmasked to 0xE0010000 would give 0xE0022345, among the codes
  // CvsStatusFromCr produces.
  EXPECT_EQ(corvash::CvsStatusFromErrno(0x12345), 0xE0012345u);  // only the low 16 bits
  EXPECT_EQ(corvash::CvsStatusFromCr(5), 0xE0020005u);
  // The top byte changes from 0x80 to 0xAF, and from 0xC0 to 0xEF below: its two highest bits
  // survive, and the low 24 bits stay as they are.
  EXPECT_EQ(corvash::CvsStatusFromUsbd(0x80000200u), 0xAF000200u);
  EXPECT_EQ(corvash::CvsStatusFromUsbd(0xC0000001u), 0xEF000001u);
}

TEST(CvsStatusTest, LibraryTableCoversEveryListedCode) {
  // Every code of the listed rows has a name that begins with CVSSTATUS_; the
  // gaps between rows have none.
  const struct {
    // Both ends are inclusive, so {0x10, 0x13} stands for four codes.
    uint32_t first, last;
  } rows[] = {{0x01, 0x0B}, {0x10, 0x13}, {0x20, 0x2A}, {0x30, 0x3F}, {0x40, 0x4A}, {0x50, 0x5A}, {0x60, 0x6B},
              {0x70, 0x76}, {0x80, 0x8A}, {0x90, 0x96}, {0x100, 0x104}, {0x110, 0x113}, {0x120, 0x121}, {0x130, 0x135}};
  int named = 0;
  // Starts below the first row and runs past the last one, which ends at 0x135, so the codes just
  // outside the table are checked too.
  for (uint32_t low = 0; low <= 0x140; ++low) {
    bool listed = false;
    for (const auto& r : rows) listed = listed || (low >= r.first && low <= r.last);
    const char* name = corvash::CvsGetStatusName(0xEE000000u + low);
    if (listed) {
      // Has to be an ASSERT: the next line builds a std::string from the pointer, which is
      // undefined for null.
      ASSERT_NE(name, nullptr) << std::hex << low;
      // With position 0, rfind can match only at the start, so 0 means the prefix is there.
      EXPECT_EQ(std::string(name).rfind("CVSSTATUS_", 0), 0u);
      ++named;
    } else {
      EXPECT_EQ(name, nullptr) << std::hex << low;
    }
  }
  // One term per row, last - first + 1, 118 in total. Changing a row means changing its term here
  // as well.
  EXPECT_EQ(named, 11 + 4 + 11 + 16 + 11 + 11 + 12 + 7 + 11 + 7 + 5 + 4 + 2 + 6);
}

}  // namespace
