// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "common/forking_thread.h"

namespace Nimbrel {

std::atomic<std::uintptr_t> ForkingThread{0};

}  // namespace Nimbrel
