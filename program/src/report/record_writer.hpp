#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "report/usage.hpp"

namespace quorvel::report {

using platform::json::ArrayWriter;
using platform::json::Layout;
using platform::json::ObjectWriter;
using platform::json::Output;

// Every record R of the report model has
//   void write_members(ObjectWriter&, const R&)
// which writes its members, in order, into an open object. The helpers below
// place such a record as a member, a list element or a whole text; the
// layout (compact or pretty) is the output's.

// `Usage` is the harness runner's own type, so argument-dependent lookup from
// the helpers below cannot find its writer: it is declared ahead of them.
void write_members(ObjectWriter& object, const Usage& usage);

// Writes `record` as the member `key`.
template <class R>
void field_record(ObjectWriter& object, std::string_view key, const R& record)
{
    ObjectWriter nested = object.field_object(key);
    write_members(nested, record);
    nested.end();
}

// Writes `record` as the member `key`, or `null` when it is absent. Records
// whose member is left out when absent do not call this.
template <class R>
void field_opt_record(ObjectWriter& object, std::string_view key, const std::optional<R>& record)
{
    if (record) {
        field_record(object, key, *record);
    } else {
        object.field_null(key);
    }
}

// Writes the member `key` as a list of records, `[]` when empty.
template <class R>
void field_records(ObjectWriter& object, std::string_view key, std::span<const R> records)
{
    ArrayWriter list = object.field_array(key);
    for (const R& record : records) {
        ObjectWriter element = list.element_object();
        write_members(element, record);
        element.end();
    }
    list.end();
}

template <class R>
void field_records(ObjectWriter& object, std::string_view key, const std::vector<R>& records)
{
    field_records(object, key, std::span<const R>(records));
}

// The whole text of `record` in `layout`, with no line break at the end.
template <class R>
std::string to_json(const R& record, Layout layout = Layout::compact)
{
    Output out(layout);
    {
        ObjectWriter object(out);
        write_members(object, record);
        object.end();
    }
    return out.take();
}

}  // namespace quorvel::report
