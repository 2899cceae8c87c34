// Entering a network namespace that a test made itself.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace testing_support {

// Runs `fn` on a thread that entered namespace `ns` (threads it starts stay
// there) and waits for it. The calling thread's namespace is untouched.
core::Result<void> InNamespace(const std::string& ns, const std::function<void()>& fn);

}  // namespace testing_support
