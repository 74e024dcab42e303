// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_PLATFORM_INIT_ORDER_H
#define NIMBREL_PLATFORM_INIT_ORDER_H

// The library's static objects, in the order they are built at load. The
// loader hooks come last, so that both stores exist before process attach;
// process detach closes them again after the thread slot.
#define NIMBREL_INIT_MAP_STORE __attribute__((init_priority(1001)))
#define NIMBREL_INIT_STACK_STORE __attribute__((init_priority(1002)))
#define NIMBREL_INIT_LOADER_HOOKS __attribute__((init_priority(1003)))

#endif  // NIMBREL_PLATFORM_INIT_ORDER_H
