// Whole files as bytes: written at once (created or replaced) and read at once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// True when every byte was written and the file closed without an error.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// The same as text.
std::string ReadFileText(const std::string& path);
