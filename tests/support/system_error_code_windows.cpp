// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <windows.h>

#include "system_error_code.h"

void SetSystemErrorCode(unsigned long code) { SetLastError(code); }
unsigned long SystemErrorCode() { return GetLastError(); }
