// Windows text: UTF-8 to and from the system's UTF-16, and the system's
// message for an error code. Windows only.
#pragma once

#include <windows.h>

#include <string>

namespace comflash::tool::os {

std::wstring widen(const std::string& text);
std::string narrow(const wchar_t* text, size_t length);
std::string narrow(const std::wstring& text);
// A null-terminated string.
std::string narrow(const wchar_t* text);
// The message without its closing period and line end, or "error N".
std::string error_text(DWORD code);
// The same for GetLastError().
std::string last_error_text();

}  // namespace comflash::tool::os
