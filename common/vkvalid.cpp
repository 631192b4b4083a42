// Argument validators (vkvalid.h).
#include "vkvalid.h"

#include <cerrno>
#include <cstdlib>

bool NotEmptyValidator::Check(const std::string& value, std::string& message) {
  if (!value.empty()) return true;
  message = "Az argumentum nem lehet üres";
  return false;
}

bool RangeValidator::Check(const std::string& value, std::string& message) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    message = "Az argumentum nem szám";
    return false;
  }
  errno = 0;
  long v = std::strtol(value.c_str(), nullptr, 10);
  if (errno == ERANGE) v = Max ? Max + 1 : v;
  if (Min && v < Min) {
    message = "Az argumentum értéke kisebb mint " + std::to_string(Min);
    return false;
  }
  if (Max && v > Max) {
    message = "Az argumentum értéke nagyobb  mint " + std::to_string(Max);
    return false;
  }
  return true;
}
