// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The version of Nimbrel, stated here once: CMake reads the project's
// version from these lines. Semantic versioning: the major number is the
// SONAME's.
#ifndef NIMBREL_VERSION_H
#define NIMBREL_VERSION_H

#define NIMBREL_VERSION_MAJOR 1
#define NIMBREL_VERSION_MINOR 0
#define NIMBREL_VERSION_PATCH 0
#define NIMBREL_VERSION_STRING "1.0.0"

#endif  // NIMBREL_VERSION_H
