/*
 * Checks a run's fork and named-session requests against what the selected harnesses can do, and
 * turns a session name into a binding with or without a conversation to continue. The main path
 * looks up the stored record, drops one whose token is unusable, picks an identity and then
 * compares that identity with the record. The output format check takes the resolved session, so
 * it has to come after. Refusals are returned as RunError values, while two cases only warn on
 * stderr and let the run go on.
 */
#include "io/run/session_checks.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "domain/events/session_id.hpp"
#include "domain/harness/capability_queries.hpp"
#include "domain/harness/harness_identity.hpp"
#include "domain/render/sanitize.hpp"
#include "io/config/session_store.hpp"
#include "text/utf8.hpp"

namespace tavrin_core::io::run {

namespace {

using domain::harness::fork_capable_ids;
using domain::harness::HarnessDescriptor;
using domain::harness::control_resume_list;
using domain::harness::HarnessIdentity;
using domain::harness::parse_selected_identities;
using domain::harness::session_capable_ids;
using domain::history::SessionRecord;

// Takes any error kind that RunError can hold; the result converts to whichever expected type the
// calling function returns.
std::unexpected<RunError> fail(auto kind)
{
    return std::unexpected(RunError{std::move(kind)});
}

std::string joined(const auto& texts)
{
    return fmt::to_string(fmt::join(texts, ", "));
}

// Control widens the test: a harness without session formats still qualifies when it has a control
// mechanism. Whether that mechanism can resume is asked later, in resolve_named_session.
bool session_capable(const HarnessDescriptor& harness, bool control)
{
    return !harness.session_formats.empty() || (control && harness.control.has_value());
}

// The stored record when the run may continue it. A token that could be read
// as an option, or carries characters no harness's session ids have, came
// from damaged or hostile output: never pass it on a command line.
std::optional<SessionRecord> reusable(std::optional<SessionRecord> record, std::string_view session_name)
{
    if (record && !domain::events::is_reusable_session_id(record->token)) {
        std::fprintf(stderr,
                     "tavrin: warning: session `%s` holds a harness session id that cannot be passed on a command "
                     "line; starting a new conversation\n",
                     domain::render::sanitize(session_name).c_str());
        return std::nullopt;
    }
    return record;
}

// The identity a session binds to, or the refusal.
std::expected<std::string, RunError> bound_identity(std::span<const HarnessIdentity> identities,
                                               const std::optional<SessionRecord>& record, SessionRunShape shape)
{
    const auto capable = [&](const HarnessIdentity& identity) {
        return session_capable(identity.descriptor(), shape.control);
    };
    // In a chain the record's harness wins if it is still selected and capable, otherwise the
    // first capable identity does. With a, b and c all capable, a record of b binds b and no
    // record binds a. A record of d also binds a, which the caller then refuses as a mismatch.
    if (shape.chain) {
        if (record) {
            for (const HarnessIdentity& identity : identities) {
                if (capable(identity) && identity.text() == record->harness) {
                    return identity.text();
                }
            }
        }
        for (const HarnessIdentity& identity : identities) {
            if (capable(identity)) {
                return identity.text();
            }
        }
        std::vector<std::string_view> texts;
        for (const HarnessIdentity& identity : identities) {
            texts.push_back(identity.text());
        }
        return fail(SessionUnsupported{joined(texts), joined(session_capable_ids())});
    }
    // An empty selection is refused here too, which is what makes front() valid below.
    if (identities.size() != 1) {
        std::vector<std::string_view> texts;
        for (const HarnessIdentity& identity : identities) {
            texts.push_back(identity.text());
        }
        return fail(SessionNeedsSingleHarness{identities.size(), joined(texts)});
    }
    if (!capable(identities.front())) {
        return fail(SessionUnsupported{identities.front().text(), joined(session_capable_ids())});
    }
    return identities.front().text();
}

}  // namespace

std::expected<void, RunError> check_fork_support(bool fork, std::span<const HarnessDescriptor* const> selected)
{
    // Only the first selected harness is examined, and an empty selection passes, so that test has
    // to come before front().
    if (!fork || selected.empty() || selected.front()->supports_fork) {
        return {};
    }
    return fail(ForkUnsupported{std::string(selected.front()->id), joined(fork_capable_ids())});
}

std::expected<std::optional<NamedSession>, RunError> resolve_named_session(
    const SessionRequest& request, std::span<const std::string> identities, SessionRunShape shape,
    const std::filesystem::path& project)
{
    if (!request.name) {
        return std::nullopt;
    }
    const std::string& name = *request.name;
    if (shape.batch) {
        return fail(SessionWithBatch{});
    }
    std::optional<std::string> dir_text;
    if (request.dir) {
        // The directory goes on as text, so bytes that are not UTF-8 are refused here; the error
        // carries a lossy copy that can be printed.
        if (!platform::text::is_valid_utf8(request.dir->native())) {
            return fail(SessionDirNotUtf8{platform::text::decode_utf8_lossy(request.dir->native())});
        }
        dir_text = request.dir->native();
    }
    const auto store_dir = config::session_store_dir(dir_text);
    if (!store_dir) {
        return fail(SessionStoreUnresolved{});
    }
    auto store_file = config::session_file_path(*store_dir, project, name);
    if (!store_file) {
        return fail(SessionProjectInvalid{std::move(store_file.error())});
    }
    config::SessionLookup stored = config::lookup_session(*store_dir, project, name);
    // Filtering comes before binding: a dropped record neither steers a chain towards its harness
    // nor causes a mismatch below.
    std::optional<SessionRecord> record = reusable(std::move(stored.record), name);

    const std::vector<HarnessIdentity> parsed = parse_selected_identities(identities);
    auto bound = bound_identity(parsed, record, shape);
    if (!bound) {
        return std::unexpected(std::move(bound.error()));
    }

    // The record is copied, not moved, because the checks below still read it. Token and
    // continuing start out as for a new conversation.
    NamedSession session{
        .name = name,
        .harness = std::move(*bound),
        .project = project,
        .store_dir = *store_dir,
        .store_file = std::move(*store_file),
        .store_folder = std::move(stored.folder),
        .record = record,
        .token = std::nullopt,
        .continuing = false,
    };
    // Continuing and the token are set together, and only after the harness matches, so a token
    // never goes to a harness other than the one it was stored for. settle_session_usage later
    // compares this token with the session id of the result.
    if (record) {
        if (record->harness != session.harness) {
            return fail(SessionHarnessMismatch{name, record->harness, session.harness});
        }
        session.continuing = true;
        session.token = record->token;
    }

    const HarnessDescriptor& harness = HarnessIdentity::descriptor(session.harness);
    // A mechanism that cannot resume has two outcomes. A stored conversation is refused, because
    // this turn would need the resume; a new one goes ahead with a warning, because only a later
    // turn would need it.
    if (shape.control && harness.control && !resumes_under_control(*harness.control)) {
        const std::string_view mechanism = control_shape_name(*harness.control);
        if (session.continuing) {
            return fail(SessionNotResumableUnderControl{name, session.harness, std::string(mechanism),
                                                             control_resume_list()});
        }
        const std::string warning = fmt::format(
            "tavrin: warning: session `{0}` starts a NEW conversation on `{1}`, and its control mechanism `{2}` "
            "implements no resume request — so the next `--control --session {0}` turn will be refused rather than "
            "silently starting over. Mechanisms that continue a session under --control: {3}\n",
            domain::render::sanitize(name), session.harness, mechanism, control_resume_list());
        std::fputs(warning.c_str(), stderr);
    }
    return session;
}

std::expected<void, RunError> check_session_output_format(const std::optional<NamedSession>& session,
                                                               std::optional<domain::config::OutputFormat> format)
{
    if (!session || !format) {
        return {};
    }
    const HarnessDescriptor& harness = HarnessIdentity::descriptor(session->harness);
    std::vector<std::string_view> names;
    // A match returns early, so the error is reached only once names holds every format the
    // harness carries. With no session formats at all, any explicit format is refused.
    for (const domain::config::OutputFormat carried : harness.session_formats) {
        if (carried == *format) {
            return {};
        }
        names.push_back(domain::config::output_format_name(carried));
    }
    return fail(SessionOutputFormat{session->harness, std::string(domain::config::output_format_name(*format)),
                                         joined(names)});
}

}  // namespace tavrin_core::io::run
