/*
 * Defines gConfig, whose default server URL reads the environment during static initialisation.
 */
#include "core/AppConfig.h"

#include <cstdlib>

std::string ApiBaseUrl() {
  const char* env = std::getenv(kApiBaseEnvVar);
  if (env != nullptr && env[0] != '\0') return env;
  return kDefaultApiBaseUrl;
}

AppConfig gConfig;
