#pragma once
// What was built: the project's version, and the commit it was built from
// ("unknown" outside a git checkout). Written when the build is configured,
// into the service binary only.

#include <string_view>

namespace dealfeed {

extern const std::string_view kVersion;
extern const std::string_view kCommit;

}  // namespace dealfeed
