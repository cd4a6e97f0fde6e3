// The Windows headers, included the one way every Windows source of the project needs them:
// without the min and max macros (which break std::min, std::max and numeric_limits), without
// the rarely used parts of <windows.h>, and Winsock 2 ahead of <windows.h>, which would
// otherwise pull in the old Winsock and clash with it. Include it ahead of anything that may
// bring in <windows.h>.
#pragma once

#ifndef _WIN32
#error "platform/windows_prelude.h is for Windows builds only"
#endif

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
