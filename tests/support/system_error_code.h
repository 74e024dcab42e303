// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The platform's own error code of the calling thread, beside errno: the
// last-error value on Windows. POSIX has none: there the setter does nothing
// and the getter gives 0.
#ifndef NIMBREL_TESTS_SYSTEM_ERROR_CODE_H
#define NIMBREL_TESTS_SYSTEM_ERROR_CODE_H

void SetSystemErrorCode(unsigned long code);
unsigned long SystemErrorCode();

#endif  // NIMBREL_TESTS_SYSTEM_ERROR_CODE_H
