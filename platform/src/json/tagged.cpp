/*
 * Splits a tagged value into its tag and the rest in one forward pass, so the tag may stand after
 * members whose meaning depends on it. read_tagged picks the object or the array reader by peeking
 * at the kind; both take the tag through read_tag and buffer the other parts in order. Errors from
 * the source are passed on as they came, while a refusal built here goes through locate first.
 * After a failure the source is left part-way through the value.
 */
#include "json/tagged.hpp"

#include <algorithm>

#include "json/messages.hpp"

namespace platform::json {

using std::unexpected;

namespace {

// Peeking first lets invalid_type name a tag of another kind before read_string is tried. An empty
// `variants` accepts any string.
std::expected<std::string, Error> read_tag(Source& in, std::span<const std::string_view> variants) {
  auto kind = in.peek();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::string) return unexpected(in.invalid_type("variant identifier"));
  auto tag = in.read_string();
  if (!tag) return tag;
  if (!variants.empty() && std::find(variants.begin(), variants.end(), *tag) == variants.end()) {
    return unexpected(in.locate(unknown_variant(*tag, variants)));
  }
  return tag;
}

std::expected<Tagged, Error> read_tagged_object(Source& in, std::string_view tag_name,
                                                 std::span<const std::string_view> variants) {
  if (auto begin = in.begin_object(); !begin) return unexpected(std::move(begin.error()));
  std::optional<std::string> tag;
  Value content(Value::value_t::object);
  // The base container is used because the ordered map's own emplace looks the name up and would
  // drop a repeat.
  auto& members = static_cast<Value::object_t::Container&>(content.get_ref<Value::object_t&>());
  for (;;) {
    auto key = in.next_key();
    if (!key) return unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == tag_name) {
      if (tag) return unexpected(in.locate(duplicate_field(tag_name)));
      auto value = read_tag(in, variants);
      if (!value) return unexpected(std::move(value.error()));
      tag = std::move(*value);
      continue;
    }
    // The name is copied before the value is read, since the view from next_key does not outlast
    // the next call.
    std::string name(**key);
    auto value = in.read_buffered();
    if (!value) return unexpected(std::move(value.error()));
    // Kept even when the name repeats: the variant's reader refuses it.
    members.emplace_back(std::move(name), std::move(*value));
  }
  if (auto end = in.end_object(); !end) return unexpected(std::move(end.error()));
  if (!tag) return unexpected(in.locate(missing_field(tag_name)));
  return Tagged{std::move(*tag), std::move(content)};
}

std::expected<Tagged, Error> read_tagged_array(Source& in, std::string_view tag_name,
                                                std::span<const std::string_view> variants) {
  if (auto begin = in.begin_array(); !begin) return unexpected(std::move(begin.error()));
  auto first = in.next_element();
  if (!first) return unexpected(std::move(first.error()));
  // The list is left before locate is called, so the error is placed after it, as for an object
  // without the tag.
  if (!*first) {
    (void)in.end_array();
    return unexpected(in.locate(missing_field(tag_name)));
  }
  auto tag = read_tag(in, variants);
  if (!tag) return unexpected(std::move(tag.error()));
  Value content(Value::value_t::array);
  for (;;) {
    auto more = in.next_element();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    auto element = in.read_buffered();
    if (!element) return unexpected(std::move(element.error()));
    content.push_back(std::move(*element));
  }
  if (auto end = in.end_array(); !end) return unexpected(std::move(end.error()));
  return Tagged{std::move(*tag), std::move(content)};
}

}  // namespace

std::expected<Tagged, Error> read_tagged(Source& in, std::string_view tag_name, std::string_view expected,
                                         std::span<const std::string_view> variants) {
  auto kind = in.peek();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind == Kind::object) return read_tagged_object(in, tag_name, variants);
  if (*kind == Kind::array) return read_tagged_array(in, tag_name, variants);
  return unexpected(in.invalid_type(expected));
}

}  // namespace platform::json
