#include <windows.h>

#include "system_error_code.h"

void SetSystemErrorCode(unsigned long code) { SetLastError(code); }
unsigned long SystemErrorCode() { return GetLastError(); }
