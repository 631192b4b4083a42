// Argument validators (vkvalid.h).
#include "vkvalid.h"

bool NotEmptyValidator::Check(const std::string& value, std::string& message) {
  if (!value.empty()) return true;
  message = "Az argumentum nem lehet üres";
  return false;
}

bool RangeValidator::Check(const std::string& value, std::string& message) {
  // Decimal digits only; an empty value counts as 0. A value beyond the 32-bit range is above
  // every bound (it never wraps into range).
  if (value.find_first_not_of("0123456789") != std::string::npos) {
    message = "Az argumentum nem szám";
    return false;
  }
  const long long kInt32Max = 2147483647;
  long long v = 0;
  bool over = false;
  for (char c : value) {
    v = v * 10 + (c - '0');
    if (v > kInt32Max) {
      over = true;
      break;
    }
  }
  if (!over && Min && v < Min) {
    message = "Az argumentum értéke kisebb mint " + std::to_string(Min);
    return false;
  }
  if (over || (Max && v > Max)) {
    message = "Az argumentum értéke nagyobb  mint " + std::to_string(Max ? Max : kInt32Max);
    return false;
  }
  return true;
}
