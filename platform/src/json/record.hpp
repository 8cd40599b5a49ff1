#pragma once

#include <bitset>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/messages.hpp"
#include "json/source.hpp"

namespace platform::json {

// What a member does when it is not given.
//  required:  object form "missing field `x`"; array form "invalid length".
//  optional:  object form leaves it at its initial value (none); in the array
//             form its element must still be there (null for none).
//  defaulted: left at its initial value in both forms, so the array may end
//             before it.
enum class Presence { required, optional, defaulted };

// What the object form does with a member the record does not declare.
enum class UnknownMembers { skip, refuse };

// One member of a record: its JSON name, its presence and how its value is
// read into the record.
template <class R>
struct Member {
  std::string_view name;
  Presence presence;
  std::expected<void, Error> (*read)(Source&, R&);
};

namespace detail {
template <class>
struct member_pointer;
template <class R, class V>
struct member_pointer<V R::*> {
  using record = R;
  using value = V;
};

template <auto Field, auto Read>
std::expected<void, Error> assign(Source& in, typename member_pointer<decltype(Field)>::record& record) {
  auto value = Read(in);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*Field = std::move(*value);
  return {};
}
}  // namespace detail

// The member `name` read by Read into the data member Field:
//   member<&Usage::cost_usd, read_optional<read_f64>>("cost_usd", Presence::defaulted)
template <auto Field, auto Read>
constexpr Member<typename detail::member_pointer<decltype(Field)>::record> member(std::string_view name,
                                                                                  Presence presence) {
  return {name, presence, &detail::assign<Field, Read>};
}

// A record read from an object (members by name, in any order, others
// skipped) or from an array of its members in declaration order. R is
// value-initialized first: members not given keep their initial values.
//
//   std::expected<Usage, Error> read_usage(Source& in) {
//     static const Record<Usage> record("Usage", {
//         member<&Usage::input_tokens, read_optional<read_u64>>("input_tokens", Presence::defaulted),
//         ...
//     });
//     return record.read(in);
//   }
//   from_text(reply_text, read_usage);       // positioned errors
//   from_value(std::move(value), read_usage); // unpositioned errors
template <class R>
class Record {
 public:
  // Expected texts "struct {name}" and "struct {name} with M elements".
  // With UnknownMembers::refuse an undeclared member is refused with
  // "unknown field `x`, expected ..." listing the declared names.
  Record(std::string_view name, std::vector<Member<R>> members, UnknownMembers unknown = UnknownMembers::skip)
      : expected_("struct " + std::string(name)),
        expected_when_short_(struct_with_elements(name, members.size())),
        members_(std::move(members)),
        unknown_(unknown) {
    check_size();
  }

  // Expected texts given whole: `expected` when the value is neither object
  // nor array, `expected_when_short` when an array ends too early.
  Record(std::string expected, std::string expected_when_short, std::vector<Member<R>> members,
         UnknownMembers unknown = UnknownMembers::skip)
      : expected_(std::move(expected)),
        expected_when_short_(std::move(expected_when_short)),
        members_(std::move(members)),
        unknown_(unknown) {
    check_size();
  }

  const std::string& expected() const { return expected_; }

  // Reads the next value as the record. Refusals, in the order met:
  // "invalid type: {found}, expected struct X" for a value of another kind;
  // a member's own refusal; "duplicate field `x`" before a repeated
  // member's second value; "missing field `x`" for the first absent
  // required member in declaration order; "invalid length P, expected
  // struct X with M elements" for an array ending before member P when that
  // member cannot be left off; the source's refusal of extra elements.
  std::expected<R, Error> read(Source& in) const {
    auto kind = in.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    R record{};
    if (*kind == Kind::object) {
      if (auto done = read_object(in, record); !done) return std::unexpected(std::move(done.error()));
      return record;
    }
    if (*kind == Kind::array) {
      if (auto done = read_array(in, record); !done) return std::unexpected(std::move(done.error()));
      return record;
    }
    return std::unexpected(in.invalid_type(expected_));
  }

  // The object form into `record`, from the `{` on.
  std::expected<void, Error> read_object(Source& in, R& record) const {
    if (auto begin = in.begin_object(); !begin) return begin;
    std::bitset<max_members> seen;
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::size_t index = find(**key);
      if (index == members_.size()) {
        if (unknown_ == UnknownMembers::refuse) return std::unexpected(in.locate(unknown_field(**key, names())));
        if (auto skipped = in.skip_value(); !skipped) return skipped;
        continue;
      }
      if (seen[index]) return std::unexpected(in.locate(duplicate_field(members_[index].name)));
      seen[index] = true;
      if (auto read = members_[index].read(in, record); !read) return read;
    }
    if (auto end = in.end_object(); !end) return end;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!seen[i] && members_[i].presence == Presence::required) {
        return std::unexpected(in.locate(missing_field(members_[i].name)));
      }
    }
    return {};
  }

  // The array form into `record`, from the `[` on.
  std::expected<void, Error> read_array(Source& in, R& record) const {
    if (auto begin = in.begin_array(); !begin) return begin;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        for (std::size_t j = i; j < members_.size(); ++j) {
          if (members_[j].presence != Presence::defaulted) {
            (void)in.end_array();
            return std::unexpected(in.locate(invalid_length(j, expected_when_short_)));
          }
        }
        break;
      }
      if (auto read = members_[i].read(in, record); !read) return read;
    }
    if (auto end = in.end_array(); !end) return end;
    return {};
  }

 private:
  static constexpr std::size_t max_members = 64;

  // A member table is fixed in the code; one too long for the seen-set is a
  // programming error caught on first use.
  void check_size() const {
    if (members_.size() > max_members) std::abort();
  }

  std::size_t find(std::string_view name) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].name.size() == name.size() && members_[i].name == name) return i;
    }
    return members_.size();
  }

  std::vector<std::string_view> names() const {
    std::vector<std::string_view> names;
    for (const Member<R>& m : members_) names.push_back(m.name);
    return names;
  }

  std::string expected_;
  std::string expected_when_short_;
  std::vector<Member<R>> members_;
  UnknownMembers unknown_ = UnknownMembers::skip;
};

}  // namespace platform::json
