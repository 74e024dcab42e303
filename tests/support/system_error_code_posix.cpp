// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "system_error_code.h"

void SetSystemErrorCode(unsigned long) {}
unsigned long SystemErrorCode() { return 0; }
