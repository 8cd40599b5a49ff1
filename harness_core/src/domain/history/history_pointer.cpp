/*
 * Turns a session log's path and a job's harness identity into the one-line JSON pointer to that
 * log, and checks such pointers. `make` takes a location of the kind `locate_session_log` derives,
 * splits the identity and returns the pointer only if `validate` accepts it. `validate` relies on
 * nothing from `make`: it derives the location again from the pointer's own members and compares
 * the names. `serialize` checks nothing, so a pointer filled in some other way needs `validate`
 * first.
 */
#include "domain/history/history_pointer.hpp"
#include "domain/history/line_members.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace tavrin_core::domain::history {

namespace {

namespace fs = std::filesystem;

// Paths compare by their components, so a trailing separator or a `.`
// component does not make two spellings of one directory differ.
fs::path comparable(const fs::path& path)
{
    // Normalizing "/store/./" gives "/store/", which has no filename, so its parent "/store" is
    // taken. The root "/" has no relative path and stays as it is.
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// Needs a version with a dot, which `validate` tests first: without one, `dot + 1` wraps to 0 and
// the whole text would be taken as the minor. "1.0" and "1.12" pass; "1.", "1.x" and "1.0.1" do
// not, as the minor must be digits to the end.
bool is_one_x_pointer_version(std::string_view version)
{
    const std::size_t dot = version.find('.');
    if (version.substr(0, dot) != "1") {
        return false;
    }
    const std::string_view minor = version.substr(dot + 1);
    return !minor.empty() && std::all_of(minor.begin(), minor.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Works on the spelling of the paths alone and never asks the file system, so the log need not
// exist yet and symbolic links are not resolved. The order of the checks decides which message a
// path with several defects gets.
std::expected<PointerLocation, std::string> locate_session_log(const fs::path& history_dir,
                                                               const fs::path& session_file, const std::string& name,
                                                               const std::string& project, HistoryLabels labels)
{
    if (!history_dir.is_absolute() || !session_file.is_absolute()) {
        return std::unexpected("the store and the session file must be absolute");
    }
    if (!fs::path(project).is_absolute()) {
        return std::unexpected("the project directory must be absolute");
    }
    if (name.empty()) {
        return std::unexpected("the session name is empty");
    }
    // Only the last extension is dropped, so "a.b.jsonl" has the stem "a.b". A file named just
    // ".jsonl" is all stem and no extension, and the extension check below refuses it.
    const std::string stem = session_file.stem().native();
    if (stem.empty() || !platform::text::is_valid_utf8(stem)) {
        return std::unexpected("the session file has no stem");
    }
    if (session_file.extension() != ".jsonl") {
        return std::unexpected("the session file is not a session log");
    }
    if (!session_file.has_filename() || !session_file.has_parent_path()) {
        return std::unexpected("the session file has no project directory");
    }
    const fs::path parent = session_file.parent_path();
    const std::string parent_name = parent.filename().native();
    if (parent_name.empty() || !platform::text::is_valid_utf8(parent_name)) {
        return std::unexpected("the session file's project directory has no name");
    }
    // For the store "/store", "/store/proj/a.jsonl" passes. "/store/a.jsonl" is too shallow, since
    // "/" is compared, and "/store/proj/sub/a.jsonl" is too deep, since "/store/proj" is.
    if (comparable(parent.parent_path()) != comparable(history_dir)) {
        return std::unexpected("the session file is not one project directory below the store");
    }
    return PointerLocation{
        .history_dir = history_dir.native(),
        .history_project = parent_name,
        .history_session = stem,
        .history_file = session_file.native(),
        .name = name,
        .project = project,
        .labels = std::move(labels),
    };
}

std::expected<HistoryPointer, HistoryPointerError> HistoryPointer::make(PointerLocation location, RunId history_id,
                                                                        const std::string& harness_identity,
                                                                        std::string started)
{
    // Only the first colon splits: "a:b:c" gives harness "a" and variant "b:c". Without a colon,
    // `substr(0, npos)` keeps the whole identity and the variant is absent, while "a:" gives a
    // variant that is present but empty.
    const std::size_t colon = harness_identity.find(':');
    HistoryPointer pointer{
        .schema_version = "1.0",
        .history_id = history_id,
        .history_dir = std::move(location.history_dir),
        .history_project = std::move(location.history_project),
        .history_session = std::move(location.history_session),
        .history_file = std::move(location.history_file),
        .name = std::move(location.name),
        .project = std::move(location.project),
        .harness = harness_identity.substr(0, colon),
        .variant = colon == std::string::npos ? std::nullopt
                                              : std::optional<std::string>(harness_identity.substr(colon + 1)),
        .harness_id = harness_identity,
        .started = std::move(started),
        .labels = std::move(location.labels),
    };
    // The location comes from the caller and may not agree with itself, so its paths and names are
    // checked here as well. `started` is taken as given; `validate` does not look at it.
    if (auto valid = pointer.validate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return pointer;
}

std::expected<void, HistoryPointerError> HistoryPointer::validate() const
{
    // Must come before the 1.x check, which counts on finding a dot.
    if (schema_version.find('.') == std::string::npos) {
        return std::unexpected(HistoryPointerError{"schema_version `" + schema_version + "`"});
    }
    if (!is_one_x_pointer_version(schema_version)) {
        return std::unexpected(HistoryPointerError{"schema_version `" + schema_version + "` is not a 1.x pointer"});
    }
    // Mirrors the split in `make`: the variant must be present exactly when the identity has a
    // colon, so an absent variant does not match "a:", but an empty one does.
    const std::size_t colon = harness_id.find(':');
    const bool spelled = harness_id.substr(0, colon) == harness &&
                         (variant ? colon != std::string::npos && harness_id.substr(colon + 1) == *variant
                                  : colon == std::string::npos);
    if (!spelled) {
        return std::unexpected(HistoryPointerError{"harness `" + harness + "` / variant `" + variant.value_or("") +
                                                   "` do not spell harness_id `" + harness_id + "`"});
    }
    // Applies the path rules to the stored members. The other members come back as they were
    // passed in, so only the two derived names are worth comparing afterwards.
    auto located = locate_session_log(history_dir, history_file, name, project, labels);
    if (!located) {
        return std::unexpected(HistoryPointerError{std::move(located.error())});
    }
    if (located->history_project != history_project || located->history_session != history_session) {
        return std::unexpected(HistoryPointerError{"history_project `" + history_project + "` / history_session `" +
                                                   history_session + "` do not name `" + history_file + "`"});
    }
    return {};
}

std::string HistoryPointer::serialize() const
{
    // The first member is written by hand because `text_member` puts a comma before each name.
    std::string out = "{\"schema_version\":";
    platform::json::append_string(out, schema_version);
    text_member(out, "history_id", history_id.fmt());
    text_member(out, "history_dir", history_dir);
    text_member(out, "history_project", history_project);
    text_member(out, "history_session", history_session);
    text_member(out, "history_file", history_file);
    text_member(out, "name", name);
    text_member(out, "project", project);
    text_member(out, "harness", harness);
    if (variant) {
        text_member(out, "variant", *variant);
    }
    text_member(out, "harness_id", harness_id);
    text_member(out, "started", started);
    if (!labels.empty()) {
        out += ",\"labels\":";
        write_history_labels(labels, out);
    }
    out += '}';
    return out;
}

}  // namespace tavrin_core::domain::history
