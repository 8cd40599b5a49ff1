/*
 * Splits the scientific text of to_chars into sign, digits and decimal exponent, then lays these
 * out afresh in plain or scientific form. The value must be finite, since the split relies on
 * finding an `e`.
 */
#include "json/float_text.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

namespace platform::json {

void append_double(std::string& out, double value, ExponentSign sign) {
  // The scientific form of to_chars gives the shortest round-trip digits and
  // the exponent; the layout is ours.
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  (void)ec;
  const char* p = buffer.data();
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int count = 0;
  while (p != end && *p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  // atoi needs a terminating zero, which to_chars does not write; the zero-filled buffer supplies
  // it.
  int exponent = std::atoi(p + 1);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // Digits 125 with exponent 1 give 12.5; digits 15 with exponent 3 are padded to 1500 and
      // then get .0.
      for (int i = 0; i <= exponent; ++i) out.push_back(i < count ? digits[i] : '0');
      out.push_back('.');
      if (count > exponent + 1) {
        out.append(digits + exponent + 1, digits + count);
      } else {
        out.push_back('0');
      }
    } else {
      out.append("0.");
      // 1.2e-4 has exponent -4, so three zeros precede the digits: 0.00012.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, digits + count);
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, digits + count);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
    exponent = -exponent;
  } else if (sign == ExponentSign::always) {
    out.push_back('+');
  }
  // Printing the number anew drops the padding of to_chars: e-07 becomes e-7.
  out.append(std::to_string(exponent));
}

}  // namespace platform::json
