#include "system_error_code.h"

void SetSystemErrorCode(unsigned long) {}
unsigned long SystemErrorCode() { return 0; }
