// Argument validators of the programs' option tables.
//
// Check tells whether a value is acceptable (with a message when not); Accept is then called
// with the accepted value.
#pragma once
#include <string>

#include "linwapi.h"

class ArgumentValidator : linwapi::noncopiable {
 public:
  virtual bool Check(const std::string& value, std::string& message) = 0;
  virtual void Accept(const std::string&) {}
  virtual ~ArgumentValidator() = default;
};

// An empty value fails with "Az argumentum nem lehet üres".
class NotEmptyValidator : public ArgumentValidator {
 public:
  bool Check(const std::string& value, std::string& message) override;
};

// Decimal digits only ("Az argumentum nem szám"; empty counts as 0), not below the minimum ("Az
// argumentum értéke kisebb mint N"), not above the maximum ("Az argumentum értéke nagyobb  mint
// N"); a bound of 0 is not checked; a value beyond 2147483647 is refused as above the maximum (or
// above 2147483647).
class RangeValidator : public ArgumentValidator {
 public:
  RangeValidator(long minimum, long maximum) : Min(minimum), Max(maximum) {}
  bool Check(const std::string& value, std::string& message) override;

 private:
  long Min, Max;
};
