/*
 * Reads and writes the JSON records that describe a pooled server and its lease holders. Each
 * reader hands a table of members to `json::Record`, and the small checking readers here run as
 * their member is read, so a bad value is refused before a record is returned. Both record kinds
 * share the same pid and identity checks. The writers emit the member names that the readers look
 * for, so a name changed on one side must change on the other.
 */
#include "io/server_pool/server_record.hpp"

#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::server_pool {
namespace {

namespace json = platform::json;
using json::member;
using json::Presence;

std::expected<std::uint32_t, json::Error> read_pid(json::Source& in)
{
    auto pid = json::read_u32(in);
    if (!pid) {
        return std::unexpected(std::move(pid.error()));
    }
    if (*pid == 0) {
        return std::unexpected(in.locate(json::Error("0 is not a process id")));
    }
    return *pid;
}

std::expected<std::string, json::Error> read_identity(json::Source& in)
{
    auto identity = json::read_string(in);
    if (!identity) {
        return std::unexpected(std::move(identity.error()));
    }
    if (identity->empty()) {
        return std::unexpected(in.locate(json::Error("a process identity must not be empty")));
    }
    return identity;
}

std::expected<std::vector<std::string>, json::Error> read_argv(json::Source& in)
{
    auto argv = json::read_list<json::read_string>(in);
    if (!argv) {
        return std::unexpected(std::move(argv.error()));
    }
    // Only the first element is checked: `[" "]` and `["", "x"]` are refused, while `["node", ""]`
    // passes. Trimming serves the test alone, and the returned argv keeps its white space.
    if (argv->empty() || platform::text::trim_white_space(argv->front()).empty()) {
        return std::unexpected(in.locate(json::Error("a launch argv must name a program")));
    }
    return argv;
}

}  // namespace

std::expected<ServerRecord, json::Error> read_server_record(json::Source& in)
{
    using R = ServerRecord;
    // Built once, on the first call, and shared by later calls; C++ makes that initialization
    // thread-safe.
    static const json::Record<R> record(
        "ServerRecord", {
                            member<&R::pid, read_pid>("pid", Presence::required),
                            member<&R::identity, read_identity>("identity", Presence::required),
                            member<&R::argv, read_argv>("argv", Presence::required),
                            member<&R::address, domain::control::read_server_address>("address", Presence::required),
                            member<&R::idle_since, json::read_optional<json::read_u64>>("idle_since",
                                                                                        Presence::optional),
                        });
    return record.read(in);
}

std::expected<std::string, std::string> server_record_text(const ServerRecord& record)
{
    json::Output out(json::Layout::pretty);
    json::ObjectWriter object(out);
    object.field_u32("pid", record.pid);
    object.field_string("identity", record.identity);
    object.field_string_vec("argv", record.argv);
    auto address = object.field_object("address");
    // The address writer fills the nested object that is already open, so a failure here abandons
    // the partial text along with `out`.
    if (auto written = domain::control::write_server_address(address, record.address); !written) {
        return std::unexpected(written.error());
    }
    // The nested object must be closed before the outer one takes its next member, or `idle_since`
    // would land inside `address`.
    address.end();
    object.field_opt_u64("idle_since", record.idle_since);
    object.end();
    return out.take() + "\n";
}

std::expected<LeaseHolder, json::Error> read_lease_holder(json::Source& in)
{
    using L = LeaseHolder;
    static const json::Record<L> record("LeaseHolder",
                                        {
                                            member<&L::pid, read_pid>("pid", Presence::required),
                                            member<&L::identity, read_identity>("identity", Presence::required),
                                        });
    return record.read(in);
}

std::string lease_holder_text(const LeaseHolder& holder)
{
    // Nothing here can fail, unlike the address step of the server record, so the text is returned
    // without an `expected`.
    json::Output out;
    json::ObjectWriter object(out);
    object.field_u32("pid", holder.pid);
    object.field_string("identity", holder.identity);
    object.end();
    return out.take();
}

}  // namespace tavrin_core::io::server_pool
