// wvsprintfA's formatting as Windows does it, shared by the hosts behind the seam: 'l' and
// 'h' sizes with every integer a 32-bit argument, %s and %ls, flags '-', '0' and '#', width and
// precision, and the documented limit of 1024 bytes with the terminating zero.
#pragma once

#include <cstdarg>

namespace seam {
int FormatWin32(char *out, const char *format, va_list arguments);
}  // namespace seam
