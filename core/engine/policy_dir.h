#pragma once

// The folder of the learned hybrid policy: <data home>/TolvanVPN/orvix-policy,
// where the data home is $XDG_DATA_HOME, else $HOME/.local/share. The engine
// runs with network administration rights, so the folder is made without
// following links: every part of the path is opened with O_NOFOLLOW, an
// existing part must belong to this user or root, and the parts made here
// (and the folder itself) must belong to this user, the folder with mode 0700.

#include <string>

#include "common/error/error.h"

namespace orvix::engine {

// The data home from the environment, or empty when neither variable is set.
std::string policyDataHome();
// Makes (or checks) <home>/TolvanVPN/orvix-policy; its path.
Result<std::string> ensurePolicyDir(const std::string& home);

}  // namespace orvix::engine
