/*
 * Serves the reading interface from a value already in memory. The pointer current_ marks the
 * value to read next: next_element() and next_key() set it, and take() hands it out and clears it.
 * Each open container has a frame with a pointer into the tree and the index of its next child, so
 * the tree must stay in place while reading goes on. The origin decides whether repeated names are
 * merged and how left-over list elements are worded.
 */
#include "json/value_source.hpp"

#include <string_view>
#include <unordered_map>

#include "json/messages.hpp"
#include "json/value.hpp"

namespace platform::json {
namespace {

// Merges the repeated names of held-back objects as a parsed value holds
// them: one member per name, at its first place, with its last value.
void merge_repeats(Value& value) {
  if (value.is_array()) {
    for (Value& element : value) merge_repeats(element);
    return;
  }
  if (!value.is_object()) return;
  using Members = Value::object_t::Container;
  // The ordered object type derives from a vector of pairs. Working on that base allows plain
  // appends, without the search by name that the object's own insertion does.
  auto& members = static_cast<Members&>(value.get_ref<Value::object_t&>());
  Value merged(Value::value_t::object);
  auto& kept = static_cast<Members&>(merged.get_ref<Value::object_t&>());
  // Reserved whole, so the names viewed by the index never move.
  kept.reserve(members.size());
  std::unordered_map<std::string_view, std::size_t> index;
  // For `{"a":1,"b":2,"a":3}` the third member finds `a` at index 0 and replaces its value, giving
  // `{"a":3,"b":2}`. Members are merged before the lookup, so nested objects are already clean
  // when stored.
  for (auto& [name, member] : members) {
    merge_repeats(member);
    auto found = index.find(name);
    if (found != index.end()) {
      kept[found->second].second = std::move(member);
      continue;
    }
    kept.emplace_back(name, std::move(member));
    index.emplace(kept.back().first, kept.size() - 1);
  }
  value = std::move(merged);
}

}  // namespace

// Each value can be taken once. A second read without next_element() or next_key() in between
// would dereference a null pointer.
Value& ValueSource::take() {
  Value& value = *current_;
  current_ = nullptr;
  return value;
}

// Leaves current_ set, so it may be called repeatedly before the read.
std::expected<Kind, Error> ValueSource::peek() {
  switch (current_->type()) {
    case Value::value_t::boolean: return Kind::boolean;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: return Kind::number;
    case Value::value_t::string: return Kind::string;
    case Value::value_t::array: return Kind::array;
    case Value::value_t::object: return Kind::object;
    default: return Kind::null;
  }
}

std::expected<void, Error> ValueSource::read_null() {
  take();
  return {};
}

std::expected<bool, Error> ValueSource::read_bool() { return take().get<bool>(); }

std::expected<Number, Error> ValueSource::read_number() {
  Value& value = take();
  switch (value.type()) {
    case Value::value_t::number_unsigned: return Number{value.get<std::uint64_t>()};
    case Value::value_t::number_integer: {
      // Values built in code hold small non-negative integers as signed.
      auto n = value.get<std::int64_t>();
      // A 7 held as signed comes out as the same unsigned alternative as a parsed 7, while -7
      // stays signed.
      if (n >= 0) return Number{static_cast<std::uint64_t>(n)};
      return Number{n};
    }
    default: return Number{value.get<double>()};
  }
}

std::expected<std::string, Error> ValueSource::read_string() {
  return std::move(take().get_ref<std::string&>());
}

std::expected<Value, Error> ValueSource::read_value() {
  Value value = std::move(take());
  if (origin_ == Origin::buffered) merge_repeats(value);
  return value;
}

// Repeats are left in place, so a later buffered reader of this value can still see them.
std::expected<Value, Error> ValueSource::read_buffered() { return std::move(take()); }

std::expected<void, Error> ValueSource::skip_value() {
  take();
  return {};
}

std::expected<void, Error> ValueSource::begin_array() {
  frames_.push_back(Frame{&take(), 0});
  return {};
}

std::expected<bool, Error> ValueSource::next_element() {
  Frame& frame = frames_.back();
  auto& elements = frame.container->get_ref<Value::array_t&>();
  if (frame.next == elements.size()) return false;
  // The index moves on when an element is handed out, so it also counts the elements given so far,
  // which end_array() relies on.
  current_ = &elements[frame.next++];
  return true;
}

std::expected<void, Error> ValueSource::end_array() {
  Frame frame = frames_.back();
  // The frame is popped before the length check, so it is gone even when an error is returned.
  frames_.pop_back();
  auto length = frame.container->size();
  if (frame.next < length) {
    if (origin_ == Origin::buffered) {
      return std::unexpected(invalid_length(
          length, std::to_string(frame.next) + (frame.next == 1 ? " element in sequence" : " elements in sequence")));
    }
    return std::unexpected(invalid_length(length, "fewer elements in array"));
  }
  return {};
}

std::expected<void, Error> ValueSource::begin_object() {
  frames_.push_back(Frame{&take(), 0});
  return {};
}

std::expected<std::optional<std::string_view>, Error> ValueSource::next_key() {
  Frame& frame = frames_.back();
  auto& members = frame.container->get_ref<Value::object_t&>();
  if (frame.next == members.size()) return std::nullopt;
  // Members are reached by position through the iterator, because the object's own subscript looks
  // up by key. Repeated names are thus each delivered. The returned view refers to the name inside
  // the tree.
  auto& member = members.begin()[static_cast<std::ptrdiff_t>(frame.next++)];
  current_ = &member.second;
  return std::string_view(member.first);
}

// Unlike a list, an object may be closed with members unread; they are ignored.
std::expected<void, Error> ValueSource::end_object() {
  frames_.pop_back();
  return {};
}

// Looks at the current value without taking it, so it must be called before that value is read.
Error ValueSource::invalid_type(std::string_view expected) {
  return json::invalid_type(found_text(*current_), expected);
}

}  // namespace platform::json
