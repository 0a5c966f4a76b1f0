/*
 * Checks the machine id, the names and the networking start-up of ComputerInfo against replaceable
 * system sources. UseQueries installs a table of WMI answers, Machine fills such a table, and the
 * fixture removes the replacements after each test because they are shared by the whole process. A
 * source must be in place before the getter that reads it is called.
 */
#include "core/ComputerInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "platform/system/SystemNames.h"
#include "platform/system/Wmi.h"

namespace {

using Rows = std::vector<wmi_standin::Row>;

// Answers each WQL text from a table; texts not in it fail the query.
void UseQueries(std::map<std::string, Rows> table) {
  // The lambda holds its own copy of the table, since queries arrive after UseQueries has
  // returned. nullopt means the query failed, which differs from a successful query with an empty
  // list of rows.
  wmi_standin::SetQuerySource([table](const std::string& wql) -> std::optional<Rows> {
    const auto it = table.find(wql);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

// An empty optional stands for a property that is present but null. serialRows is passed whole so
// that a case can have no row, several rows or a row without the property.
std::map<std::string, Rows> Machine(std::optional<std::string> processorId, std::optional<std::string> cpuMaker,
                                    Rows serialRows) {
  return {
      {"SELECT ProcessorId FROM Win32_Processor", {{{"ProcessorId", processorId}}}},
      {"SELECT Manufacturer FROM Win32_Processor", {{{"Manufacturer", cpuMaker}}}},
      {"SELECT Manufacturer FROM Win32_BIOS", {{{"Manufacturer", "American Megatrends Inc."}}}},
      {"SELECT SMBIOSBIOSVersion FROM Win32_BIOS", {{{"SMBIOSBIOSVersion", " F.70\t"}}}},
      {"SELECT SerialNumber FROM Win32_BIOS", serialRows},
  };
}

class ComputerInfoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    wmi_standin::SetQuerySource(nullptr);
    system_names_standin::SetComputerName(std::nullopt);
  }
};

// The id is processor, BIOS maker, BIOS version and serial number joined by '-'. An empty or null
// processor id falls back to the processor's maker, and then to "Generic". Surrounding blanks go,
// so " F.70\t" becomes "F.70", but a serial of three blanks stays as it is. A null serial leaves a
// trailing '-', whereas no serial value at all is error #2 and a failed query is error #1.
TEST_F(ComputerInfoTest, MachineIdComposition) {
  struct Case {
    const char* what;
    std::map<std::string, Rows> queries;
    std::string expected;  // or the exception text
    bool throws;
  };
  const Case cases[] = {
      {"full", Machine("BFEBFBFF000906EA", "GenuineIntel", {{{"SerialNumber", "  5CD1234XYZ  "}}}),
       "BFEBFBFF000906EA-American Megatrends Inc.-F.70-5CD1234XYZ", false},
      {"no processor id", Machine("", "GenuineIntel", {{{"SerialNumber", "S1"}}}),
       "GenuineIntel-American Megatrends Inc.-F.70-S1", false},
      {"nothing about the processor", Machine(std::nullopt, std::nullopt, {{{"SerialNumber", "S1"}}}),
       "Generic-American Megatrends Inc.-F.70-S1", false},
      {"null serial", Machine("ID", "M", {{{"SerialNumber", std::nullopt}}}), "ID-American Megatrends Inc.-F.70-", false},
      {"blank serial", Machine("ID", "M", {{{"SerialNumber", "   "}}}), "ID-American Megatrends Inc.-F.70-   ", false},
      {"later rows replace, nulls do not",
       Machine("ID", "M", {{{"SerialNumber", "first"}}, {{"SerialNumber", "second"}}, {{"SerialNumber", std::nullopt}}}),
       "ID-American Megatrends Inc.-F.70-second", false},
      {"no serial row", Machine("ID", "M", {}), "WMI query failed (#2).", true},
      {"row without the property", Machine("ID", "M", {{{"Other", "x"}}}), "WMI query failed (#2).", true},
      {"failing query", {}, "WMI query failed (#1).", true},
  };
  for (const auto& c : cases) {
    UseQueries(c.queries);
    ComputerInfo info(new WmiManager);
    if (c.throws) {
      try {
        info.getMachineId();
        // Reached only when no exception came, so a missing error cannot pass unnoticed.
        ADD_FAILURE() << c.what;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.expected) << c.what;
      }
    } else {
      EXPECT_EQ(info.getMachineId(), c.expected) << c.what;
    }
  }
}

TEST_F(ComputerInfoTest, MachineSourceGivesAnId) {
  // On this machine: four fields, whatever the firmware exposes.
  ComputerInfo info(new WmiManager);
  const std::string id = info.getMachineId();
  // At least 3, not exactly 3, because the fields themselves may contain hyphens.
  EXPECT_GE(std::count(id.begin(), id.end(), '-'), 3) << id;
}

TEST_F(ComputerInfoTest, WinsockAndNames) {
  const int before = winsock_standin::StartupCount();
  {
    ComputerInfo info(new WmiManager);
    // Each object holds one networking start-up, which its destructor gives back; the count after
    // the block checks this.
    EXPECT_EQ(winsock_standin::StartupCount(), before + 1);
    // This name has exactly 15 characters, the Windows limit for a computer name. The next one has
    // 16 and must throw.
    system_names_standin::SetComputerName("FIFTEEN-CHARS-X");
    EXPECT_EQ(info.getComputerName(), "FIFTEEN-CHARS-X");
    system_names_standin::SetComputerName("SIXTEEN-CHARS-XY");
    EXPECT_THROW(info.getComputerName(), std::runtime_error);
    EXPECT_FALSE(info.getHostName().empty());
    EXPECT_FALSE(info.getUserName().empty());
  }
  EXPECT_EQ(winsock_standin::StartupCount(), before);
  winsock_standin::FailNextStartup(WSASYSNOTREADY);
  try {
    // The failure has to come out of the constructor, so the object never exists.
    ComputerInfo info(new WmiManager);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot initialize networking.");
  }
}

}  // namespace
