/*
 * Reads JSON by moving one cursor, p_, from begin_ to end_, checking syntax and UTF-8 on the way.
 * parse_value builds values by recursion through parse_array and parse_object, bounded by
 * depth_limit_, while skip_value walks the same grammar with its own stack. Both rely on
 * next_element and next_member, which handle commas and stop on the closing bracket without eating
 * it. Errors take their place from the cursor: error() is for a byte already eaten, peek_error()
 * for one still unread, so moving p_ before or after a failure changes the reported column.
 */
#include "json/text_scanner.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "json/value.hpp"

namespace platform::json {
namespace {

using std::unexpected;

// Multiplying `ones` by a byte value repeats it in all eight bytes of a word; `highs` picks out
// the top bit of each byte.
constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// True when one of the 8 bytes ends a plain run inside a string: a quote, a
// backslash, a control character or a byte outside ASCII.
inline bool has_special_byte(std::uint64_t v) {
  // Subtracting 0x20 from a smaller byte borrows and sets its top bit: 0x1f becomes 0xff, while
  // 0x20 becomes 0. A borrow can spoil the byte above, but only when a real match lies below it,
  // so the yes or no answer stays right.
  std::uint64_t control = (v - ones * 0x20) & ~v;
  // XOR turns a matching byte into zero, and the subtraction of `ones` below then finds zero bytes
  // by the same borrow.
  std::uint64_t quote = v ^ (ones * '"');
  std::uint64_t backslash = v ^ (ones * '\\');
  quote = (quote - ones) & ~quote;
  backslash = (backslash - ones) & ~backslash;
  return ((control | quote | backslash) & highs) != 0 || (v & highs) != 0;
}

inline bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at `p` (a byte >= 0x80),
// or 0 when it is not one.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // The second byte's range depends on the lead: 0xe0 and 0xf0 raise its lower bound to refuse
  // overlong forms, 0xed lowers the upper bound to refuse surrogates, and 0xf4 lowers it to stop
  // at U+10FFFF. Leads 0xc0, 0xc1 and those above 0xf4 reach the final 0. `cont` checks the end
  // first, so a cut-off sequence also gives 0.
  unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Writes one to four UTF-8 bytes, six payload bits in each byte after the first: 0x20ac becomes e2
// 82 ac. Surrogates are not checked here; parse_escape refuses or combines them before calling.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal text that from_chars found out of range is too large
// (rather than too small, which reads as zero).
bool overflows(const char* first, const char* last) {
  // Works out the power of ten of the first nonzero digit, given text whose syntax is already
  // checked. For 1e400 that is 1 - 1 + 400 = 400, too large; for 0.001e-400 it is -2 - 1 - 400 =
  // -403, too small.
  if (*first == '-') ++first;
  long long int_digits = 0;
  long long leading_fraction_zeros = 0;
  bool nonzero_seen = false;
  const char* p = first;
  while (p != last && is_digit(*p)) {
    if (*p != '0') nonzero_seen = true;
    if (nonzero_seen) ++int_digits;
    ++p;
  }
  if (p != last && *p == '.') {
    ++p;
    while (p != last && is_digit(*p)) {
      if (!nonzero_seen && *p == '0') ++leading_fraction_zeros;
      if (*p != '0') nonzero_seen = true;
      ++p;
    }
  }
  long long exponent = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    while (p != last && is_digit(*p)) {
      // Further exponent digits are ignored once the value reaches a billion, so a long exponent
      // cannot overflow the counter.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (negative) exponent = -exponent;
  }
  long long magnitude = int_digits > 0 ? int_digits - 1 + exponent : -leading_fraction_zeros - 1 + exponent;
  return magnitude > 0;
}

// Finds a member by name among an object's members being read; large objects
// get a hash index so that a text of many members cannot make this quadratic.
class MemberIndex {
 public:
  // The returned pointer is good only until the next member is appended, since growth can move the
  // members. For the same reason the index stores positions, not pointers.
  Value* find(Value::object_t::Container& members, const std::string& key) {
    if (!index_) {
      for (auto& member : members) {
        if (member.first == key) return &member.second;
      }
      return nullptr;
    }
    auto it = index_->find(key);
    return it == index_->end() ? nullptr : &members[it->second].second;
  }

  // Must be called after each append, or find would miss the new member once the index exists. The
  // 17th member triggers the index over all members so far; later calls add just the last one.
  void added(Value::object_t::Container& members) {
    constexpr std::size_t linear_limit = 16;
    if (index_) {
      index_->emplace(members.back().first, members.size() - 1);
    } else if (members.size() > linear_limit) {
      index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) index_->emplace(members[i].first, i);
    }
  }

 private:
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

}  // namespace

// Returns the next byte as 0 to 255 without eating it, or -1 at the end. The unsigned cast keeps a
// 0xff byte apart from that -1.
int TextScanner::peek_nonspace() {
  while (p_ != end_ && is_space(static_cast<unsigned char>(*p_))) ++p_;
  return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
}

Position TextScanner::position_at(const char* at) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p != at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  return Position{line, static_cast<std::size_t>(at - line_start)};
}

Position TextScanner::position() const { return position_at(p_); }

// Counts the unread byte as if eaten, so the column is that byte's own, counted from 1; at the end
// there is no byte to count.
Position TextScanner::peek_position() const { return position_at(p_ == end_ ? p_ : p_ + 1); }

Error TextScanner::error(std::string_view message) const {
  return Error(std::string(message), position());
}

Error TextScanner::peek_error(std::string_view message) const {
  return Error(std::string(message), peek_position());
}

// The caller has eaten the first letter. A wrong byte is eaten before the error is made, so the
// position names that byte.
std::expected<void, Error> TextScanner::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return unexpected(error(syntax::eof_value));
    if (*p_++ != expected) return unexpected(error(syntax::expected_ident));
  }
  return {};
}

std::expected<void, Error> TextScanner::parse_escape(std::string& out) {
  // The backslash has been eaten.
  if (p_ == end_) return unexpected(error(syntax::eof_string));
  char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return unexpected(error(syntax::invalid_escape));
  }
  // Needs four bytes left. With fewer, the cursor jumps to the end so that the error is reported
  // there, even if one of the remaining bytes is no hex digit.
  auto hex4 = [this]() -> std::expected<std::uint32_t, Error> {
    if (end_ - p_ < 4) {
      p_ = end_;
      return unexpected(error(syntax::eof_string));
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(*p_++);
      if (digit < 0) return unexpected(error(syntax::invalid_escape));
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  };
  auto first = hex4();
  if (!first) return unexpected(std::move(first.error()));
  std::uint32_t n = *first;
  // A trailing surrogate cannot come first. Values outside the whole surrogate range are complete
  // code points and are written at once.
  if (n >= 0xdc00 && n <= 0xdfff) return unexpected(error(syntax::lone_surrogate));
  if (n < 0xd800 || n > 0xdbff) {
    append_code_point(out, n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (p_ == end_) return unexpected(error(syntax::eof_string));
  if (*p_++ != '\\') return unexpected(error(syntax::unexpected_end_of_escape));
  if (p_ == end_) return unexpected(error(syntax::eof_string));
  if (*p_++ != 'u') return unexpected(error(syntax::unexpected_end_of_escape));
  auto second = hex4();
  if (!second) return unexpected(std::move(second.error()));
  if (*second < 0xdc00 || *second > 0xdfff) return unexpected(error(syntax::lone_surrogate));
  // Each half gives ten bits: d83d and de00 give (0x3d << 10 | 0x200) + 0x10000 = 0x1f600.
  append_code_point(out, (((n - 0xd800) << 10) | (*second - 0xdc00)) + 0x10000);
  return {};
}

// One scan serves reading and skipping: skipping checks the same escapes and
// UTF-8 but keeps no text, using `out` only as scratch for each escape.
template <bool Keep>
std::expected<void, Error> TextScanner::scan_string(std::string& out) {
  ++p_;  // the opening quote
  out.clear();
  // `run` marks the first byte not yet copied to `out`. Plain text is appended in one piece when a
  // quote or an escape ends the run.
  const char* run = p_;
  for (;;) {
    // Skips eight plain bytes at a time; memcpy allows any alignment. On a special byte the cursor
    // stays at the start of the block and the code below steps up to it.
    while (end_ - p_ >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p_, 8);
      if (has_special_byte(v)) break;
      p_ += 8;
    }
    if (p_ == end_) return unexpected(error(syntax::eof_string));
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if constexpr (Keep) out.append(run, p_);
      ++p_;
      return {};
    }
    if (c == '\\') {
      if constexpr (Keep) {
        out.append(run, p_);
      } else {
        // Clearing before each escape keeps the scratch text from growing with the length of a
        // skipped string.
        out.clear();
      }
      ++p_;
      if (auto escaped = parse_escape(out); !escaped) return escaped;
      run = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return unexpected(error(syntax::control_character));
    }
    if (c >= 0x80) {
      auto length = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                  reinterpret_cast<const unsigned char*>(end_));
      if (length == 0) return unexpected(peek_error(syntax::invalid_code_point));
      // The sequence stays part of the current run and is copied with it later, unchanged.
      p_ += length;
      continue;
    }
    ++p_;
  }
}

std::expected<void, Error> TextScanner::parse_string(std::string& out) { return scan_string<true>(out); }

std::expected<void, Error> TextScanner::skip_string() {
  std::string scratch;
  return scan_string<false>(scratch);
}

// The cursor must be on a minus sign or a digit. Whole numbers become unsigned, or signed when
// negative; fractions, exponents and whole numbers outside 64 bits become a double.
std::expected<Number, Error> TextScanner::parse_number() {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return unexpected(error(syntax::eof_value));
  std::uint64_t magnitude = 0;
  bool too_long = false;
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone, so 01 is refused while 0, 0.5 and 0e1 pass.
    if (p_ != end_ && is_digit(*p_)) return unexpected(peek_error(syntax::invalid_number));
  } else if (is_digit(*p_)) {
    while (p_ != end_ && is_digit(*p_)) {
      auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before multiplying: 18446744073709551615 still fits, and a final 6 instead of 5
      // sets too_long. The magnitude may wrap after that, but is then no longer used.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_long = true;
      magnitude = magnitude * 10 + digit;
      ++p_;
    }
  } else {
    ++p_;
    return unexpected(error(syntax::invalid_number));
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return unexpected(peek_error(syntax::eof_value));
    if (!is_digit(*p_)) return unexpected(peek_error(syntax::invalid_number));
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return unexpected(error(syntax::eof_value));
    if (!is_digit(*p_)) {
      ++p_;
      return unexpected(error(syntax::invalid_number));
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (!is_float && !too_long) {
    if (!negative) return Number{magnitude};
    // The limit is 2^63, one more than the largest signed value, so -9223372036854775808 stays an
    // integer. Zero is left out so that -0 becomes a double and keeps its sign.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude != 0 && magnitude <= limit) {
      return Number{static_cast<std::int64_t>(0 - magnitude)};
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(start, p_, value);
  (void)end;
  // from_chars reports both extremes with one code and leaves `value` alone, so overflows tells
  // them apart: 1e400 is an error, -1e-400 reads as -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(start, p_)) return unexpected(error(syntax::number_out_of_range));
    value = negative ? -0.0 : 0.0;
  }
  return Number{value};
}

// True leaves the cursor at the next element, false on the closing bracket. `first` must be true
// just after the opening bracket; in "[,1]" the comma is not taken as a separator, and the value
// reader then refuses it.
std::expected<bool, Error> TextScanner::next_element(bool& first) {
  int c = peek_nonspace();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek_nonspace();
    if (c == ']') return unexpected(peek_error(syntax::trailing_comma));
    if (c < 0) return unexpected(peek_error(syntax::eof_value));
    return true;
  }
  if (c < 0) return unexpected(peek_error(syntax::eof_list));
  if (!first) return unexpected(peek_error(syntax::expected_list_comma));
  first = false;
  return true;
}

// True guarantees that the cursor is on a quote, which parse_string and skip_string need because
// they step over that byte unchecked.
std::expected<bool, Error> TextScanner::next_member(bool& first) {
  int c = peek_nonspace();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek_nonspace();
  } else if (c < 0) {
    return unexpected(peek_error(syntax::eof_object));
  } else if (!first) {
    return unexpected(peek_error(syntax::expected_object_comma));
  }
  first = false;
  if (c == '"') return true;
  if (c == '}') return unexpected(peek_error(syntax::trailing_comma));
  if (c < 0) return unexpected(peek_error(syntax::eof_value));
  return unexpected(peek_error(syntax::key_must_be_string));
}

std::expected<void, Error> TextScanner::parse_colon() {
  int c = peek_nonspace();
  if (c == ':') {
    ++p_;
    return {};
  }
  if (c < 0) return unexpected(peek_error(syntax::eof_object));
  return unexpected(peek_error(syntax::expected_colon));
}

// To be called after the last value; whitespace alone may follow it.
std::expected<void, Error> TextScanner::finish() {
  if (peek_nonspace() >= 0) return unexpected(peek_error(syntax::trailing_characters));
  return {};
}

std::expected<void, Error> TextScanner::parse_array(Value& out, std::size_t depth, Repeats repeats) {
  out = Value(Value::value_t::array);
  auto& elements = out.get_ref<Value::array_t&>();
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    // The element is built in place. The reference passed down stays valid because this list does
    // not grow until the nested call returns.
    elements.emplace_back();
    if (auto element = parse_value(elements.back(), depth, repeats); !element) return element;
  }
  ++p_;
  return {};
}

std::expected<void, Error> TextScanner::parse_object(Value& out, std::size_t depth, Repeats repeats) {
  out = Value(Value::value_t::object);
  // Appending through the base container avoids the ordered map's own lookup, so only `repeats`
  // decides what a second equal name does.
  auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
  MemberIndex index;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = next_member(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto name = parse_string(key); !name) return name;
    if (auto colon = parse_colon(); !colon) return colon;
    // A repeated name keeps its first place and takes its last value.
    Value* slot = repeats == Repeats::merge ? index.find(members, key) : nullptr;
    // With merging, {"a":1,"b":2,"a":3} ends as a = 3, then b = 2; otherwise the second "a" is
    // appended as its own member. The null is a placeholder that parse_value overwrites.
    if (slot == nullptr) {
      members.emplace_back(std::move(key), nullptr);
      index.added(members);
      slot = &members.back().second;
      key = std::string();
    }
    if (auto value = parse_value(*slot, depth, repeats); !value) return value;
  }
  ++p_;
  return {};
}

std::expected<void, Error> TextScanner::parse_value(Value& out, std::size_t depth, Repeats repeats) {
  int c = peek_nonspace();
  switch (c) {
    case -1:
      return unexpected(peek_error(syntax::eof_value));
    case 'n':
      ++p_;
      if (auto ident = parse_ident("ull"); !ident) return ident;
      out = nullptr;
      return {};
    case 't':
      ++p_;
      if (auto ident = parse_ident("rue"); !ident) return ident;
      out = true;
      return {};
    case 'f':
      ++p_;
      if (auto ident = parse_ident("alse"); !ident) return ident;
      out = false;
      return {};
    case '"':
      out = Value(Value::value_t::string);
      return parse_string(out.get_ref<std::string&>());
    case '[':
      // Checked before the bracket is eaten, so the error points at it. With a limit of 4, depth 2
      // may open another container and depth 3 may not.
      if (depth + 1 >= depth_limit_) return unexpected(peek_error(syntax::recursion_limit));
      ++p_;
      return parse_array(out, depth + 1, repeats);
    case '{':
      if (depth + 1 >= depth_limit_) return unexpected(peek_error(syntax::recursion_limit));
      ++p_;
      return parse_object(out, depth + 1, repeats);
    default:
      if (c == '-' || is_digit(c)) {
        auto number = parse_number();
        if (!number) return unexpected(std::move(number.error()));
        // Assigning the held type itself keeps integers as integers instead of turning them all
        // into doubles.
        std::visit([&out](auto n) { out = n; }, *number);
        return {};
      }
      return unexpected(peek_error(syntax::expected_value));
  }
}

std::expected<void, Error> TextScanner::skip_value() {
  // Iterative: what is skipped may nest without limit.
  std::string open;  // '[' or '{' per open container
  // One flag serves all levels: it is set on opening a container and cleared on closing one,
  // because the parent then has at least that child.
  bool first = true;
  for (;;) {
    // A value starts here.
    int c = peek_nonspace();
    switch (c) {
      case -1:
        return unexpected(peek_error(syntax::eof_value));
      case 'n':
        ++p_;
        if (auto ident = parse_ident("ull"); !ident) return ident;
        break;
      case 't':
        ++p_;
        if (auto ident = parse_ident("rue"); !ident) return ident;
        break;
      case 'f':
        ++p_;
        if (auto ident = parse_ident("alse"); !ident) return ident;
        break;
      case '"':
        if (auto text = skip_string(); !text) return text;
        break;
      case '[':
      case '{':
        ++p_;
        open.push_back(static_cast<char>(c));
        first = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          // The number is fully converted although it is dropped, so one out of range fails here
          // just as when read.
          if (auto number = parse_number(); !number) return unexpected(std::move(number.error()));
          break;
        }
        return unexpected(peek_error(syntax::expected_value));
    }
    // Close what ends here, until the next value starts.
    for (;;) {
      // In [1,{}] the 1 leads to the comma and the next value; "{" is pushed, found empty and
      // popped, then "]" is popped too, and the empty stack ends the skip.
      if (open.empty()) return {};
      if (open.back() == '[') {
        auto more = next_element(first);
        if (!more) return unexpected(std::move(more.error()));
        if (*more) break;
      } else {
        auto more = next_member(first);
        if (!more) return unexpected(std::move(more.error()));
        if (*more) {
          if (auto key = skip_string(); !key) return key;
          if (auto colon = parse_colon(); !colon) return colon;
          break;
        }
      }
      ++p_;
      open.pop_back();
      first = false;
    }
  }
}

}  // namespace platform::json
