// The reference a reference key names (a key text of the find requests and their builders).
#pragma once
#include <string>

#include "dref.h"

// The reference whose text form is exactly `ascii`: plain ASCII (no zero, nothing from 0x80), no
// other case, no trailing text, no shorter form of it. False otherwise (*out unchanged).
bool DrefOfKeyText(const std::string& ascii, TDref* out);
