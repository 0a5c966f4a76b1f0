// The product's name and version, as the start-up banner and the settings
// screen show them.
#pragma once

namespace app_version {

constexpr const char* kTitle = "Quorvel.ai PC App";
constexpr unsigned kMajor = 3;
constexpr unsigned kMinor = 24;
constexpr const char* kBuildTag = "build21";
constexpr const char* kEnvironment = "Production";

}  // namespace app_version
