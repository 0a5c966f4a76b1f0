/*
 * Pins the default values of AppConfig and the way its service address is built from an
 * environment variable or the built-in base. The address is computed when an AppConfig is
 * constructed, so the tests change the variable first and construct afterwards. ApiBaseEnv puts
 * the variable back at the end of a test, since the environment is shared by the whole process.
 */
#include "core/AppConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Restores QUORVEL_API_BASE after a test changed it.
class ApiBaseEnv {
 public:
  ApiBaseEnv() {
    const char* v = std::getenv(kApiBaseEnvVar);
    had_ = v != nullptr;
    // The text is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv. had_ keeps a variable that was set but empty apart from one that was not set.
    if (had_) old_ = v;
  }
  ~ApiBaseEnv() {
    if (had_) setenv(kApiBaseEnvVar, old_.c_str(), 1);
    else unsetenv(kApiBaseEnvVar);
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(AppConfigTest, DefaultsWithoutCommandLine) {
  ApiBaseEnv guard;
  unsetenv(kApiBaseEnvVar);
  const AppConfig c;
  EXPECT_EQ(c.command, "wasapicapture");
  EXPECT_FALSE(c.v);
  EXPECT_FALSE(c.a);
  EXPECT_EQ(c.bs, 10u);
  EXPECT_EQ(c.bc, 8u);
  EXPECT_EQ(c.minb, 2u);
  EXPECT_EQ(c.b, 5u);
  EXPECT_EQ(c.maxb, 8u);
  EXPECT_EQ(c.s, std::string(kDefaultApiBaseUrl) + "/v1/models");
  EXPECT_EQ(c.s.rfind("https://", 0), 0u);  // the service is reached over TLS
  EXPECT_FALSE(c.direct);
  EXPECT_EQ(c.to, 0u);
  EXPECT_EQ(c.mn, "");
  EXPECT_EQ(c.vf, 75u);
  EXPECT_EQ(c.dropout, 2u);
  EXPECT_TRUE(c.nc_pre);
  EXPECT_TRUE(c.nc_post);
  EXPECT_TRUE(c.vad);
  EXPECT_FALSE(c.agc);
  EXPECT_FLOAT_EQ(c.agctarget, -7.0f);
  EXPECT_EQ(c.micvol.load(), 50);
  EXPECT_EQ(c.spkvol.load(), 100);
  EXPECT_FALSE(c.d);
  EXPECT_EQ(c.wav, "");
  EXPECT_FALSE(c.disablelol);
  EXPECT_FALSE(c.log_file);
  EXPECT_FALSE(c.log_console);
  EXPECT_TRUE(c.extraArguments.empty());
}

TEST(AppConfigTest, GlobalInstanceStartsWithTheDefaults) {
  // gConfig was built before main(); nothing in this test program parses a
  // command line into it.
  EXPECT_EQ(gConfig.command, "wasapicapture");
  EXPECT_EQ(gConfig.bs, 10u);
  EXPECT_EQ(gConfig.micvol.load(), 50);
  // Only the last 10 characters are compared, because the base in front depends on the environment
  // at program start.
  EXPECT_EQ(gConfig.s.substr(gConfig.s.size() - 10), "/v1/models");
}

TEST(AppConfigTest, ApiBaseFollowsTheEnvironment) {
  ApiBaseEnv guard;
  setenv(kApiBaseEnvVar, "https://127.0.0.1:8443", 1);
  EXPECT_EQ(ApiBaseUrl(), "https://127.0.0.1:8443");
  EXPECT_EQ(AppConfig().s, "https://127.0.0.1:8443/v1/models");
  setenv(kApiBaseEnvVar, "", 1);  // empty counts as unset
  EXPECT_EQ(ApiBaseUrl(), kDefaultApiBaseUrl);
}

}  // namespace
