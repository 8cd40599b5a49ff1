/*
 * Puts a hook into a harness's configuration and reports which files were created, updated or left
 * alone. install_hooks refuses unsuitable input first, resolves one target path, then lets the
 * placement kind decide whether JSON is merged into files or a script is written whole. Both
 * routes read the current file through read_text, work out a status from it, and reach
 * write_harness_file only when this is no dry run and something differs. Failures travel up as a
 * RunError inside std::expected, and files already written by then stay as they are.
 */
#include "io/hooks/install.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "domain/harness/invariant.hpp"
#include "fs/atomic_write.hpp"
#include "fs/read_file.hpp"
#include "fs/walk.hpp"
#include "io/hooks/hook_document.hpp"
#include "json/parse.hpp"
#include "text/utf8.hpp"

namespace tavrin_core::io::hooks {

namespace {

namespace fs = std::filesystem;
using domain::harness::GlobalHookLocation;
using domain::harness::HarnessDescriptor;
using domain::harness::HookPlacement;
using platform::json::Value;

constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";

// Returns only the unexpected half, which converts to std::expected of whatever value type the
// caller returns, so one helper serves functions that yield paths, texts or nothing.
std::unexpected<run::RunError> fail(auto kind)
{
    return std::unexpected(run::RunError{std::move(kind)});
}

std::string replace_name(std::string_view text, std::string_view name)
{
    std::string out(text);
    std::size_t at = 0;
    while ((at = out.find("{name}", at)) != std::string::npos) {
        out.replace(at, 6, name);
        // Searching resumes behind the inserted name, so inserted text is never scanned again and
        // the loop ends. With name "x", "a/{name}/{name}.js" matches at 2, becomes "a/x/{name}.js"
        // and the search goes on from 3. The 6 above is the length of "{name}".
        at += name.size();
    }
    return out;
}

// A file's text, nothing when it does not exist, or the read refusal.
std::expected<std::optional<std::string>, run::RunError> read_text(const fs::path& path)
{
    auto bytes = platform::read_file(path);
    if (!bytes) {
        // Only ENOENT counts as absent. Any other error must stay a refusal, because callers take
        // "nothing" as leave to create the file and would replace content they could not read.
        if (bytes.error().code == ENOENT) {
            return std::nullopt;
        }
        return fail(run::HarnessConfigRead{path.string(), bytes.error().message});
    }
    if (!platform::text::is_valid_utf8(*bytes)) {
        return fail(run::HarnessConfigRead{path.string(), std::string(not_utf8)});
    }
    return std::move(*bytes);
}

// The root of a user-global location, or the refusal.
std::expected<fs::path, run::RunError> global_root(const HarnessDescriptor& harness, const HomeDirs& dirs)
{
    const std::string id(harness.id);
    // There is no default case: a location without a root breaks out of the switch to the refusal
    // at the end. These checks look at whether the optionals hold a value, not at the text, so an
    // empty string counts as set.
    switch (harness.global_hook.root) {
    case GlobalHookLocation::Root::home:
        if (!dirs.home) {
            return fail(run::GlobalHookDirUnresolved{id, "HOME"});
        }
        return fs::path(*dirs.home);
    case GlobalHookLocation::Root::user_config:
        // This value wins even when a home is known. Only without it is the path derived from
        // home, so "/home/u" gives "/home/u/.config".
        if (dirs.xdg_config_home) {
            return fs::path(*dirs.xdg_config_home);
        }
        if (dirs.home) {
            return fs::path(*dirs.home) / ".config";
        }
        return fail(run::GlobalHookDirUnresolved{id, "XDG_CONFIG_HOME or HOME"});
    case GlobalHookLocation::Root::none: break;
    }
    return fail(run::NoGlobalHookLocation{id});
}

// The project file of a same-file row: its first alternative name that is an
// existing regular file, else its own path.
fs::path same_file_target(const fs::path& project, const HarnessDescriptor& harness)
{
    // Both the alternatives and the fallback path below come from the permission rules, so a
    // descriptor with a same-file placement must carry them. This concerns the descriptor, not
    // user input, hence no RunError.
    if (!harness.permission_rules) {
        domain::harness::broken_invariant("a same-file hook placement has a permission-rules file");
    }
    for (std::string_view alternative : harness.permission_rules->alternatives) {
        std::error_code ignored;
        // The error_code overload keeps a failed lookup from throwing; that name simply counts as
        // not present and the next is tried. List order decides when several exist. Links are
        // followed, so a link to a regular file qualifies.
        if (fs::is_regular_file(project / alternative, ignored)) {
            return project / alternative;
        }
    }
    return project / harness.permission_rules->path;
}

// Where the hook of `harness` goes: the file, or for a plugin folder the
// folder.
std::expected<fs::path, run::RunError> target_path(const HookLocation& location, const HarnessDescriptor& harness,
                                                   std::string_view name)
{
    // A global install takes its path from the descriptor's global_hook alone, yet install_hooks
    // still picks the content by hook_placement. The two must therefore agree: for a plugin folder
    // placement the global path has to name a folder.
    if (const auto* dirs = std::get_if<HomeDirs>(&location)) {
        auto root = global_root(harness, *dirs);
        if (!root) {
            return std::unexpected(std::move(root.error()));
        }
        return *root / replace_name(harness.global_hook.path, name);
    }
    const fs::path& project = std::get<ProjectDir>(location).path;
    return std::visit(
        [&](const auto& placement) -> fs::path {
            using P = std::decay_t<decltype(placement)>;
            if constexpr (std::is_same_v<P, HookPlacement::SameFile>) {
                return same_file_target(project, harness);
            } else if constexpr (std::is_same_v<P, HookPlacement::HookFile>) {
                return project / replace_name(placement.path, name);
            } else if constexpr (std::is_same_v<P, HookPlacement::PluginDir>) {
                // The name is joined as a path component, and joining an absolute path would
                // discard the project prefix. install_hooks checks the name before calling here,
                // and that order has to stay.
                return project / placement.plugins_dir / name;
            } else if constexpr (std::is_same_v<P, HookPlacement::ScriptPlugin>) {
                return project / placement.plugin_dir / (std::string(name) + ".js");
            } else {
                // Reached for a placement without hooks, which install_hooks turns away
                // beforehand; the branch gives the visitor a value for every alternative.
                return project;
            }
        },
        harness.hook_placement.value);
}

// The folder that the file `target` names lies in, held, and the file's
// name there: links on the way and at the name itself are followed (a
// linked settings file, such as one of a dotfiles checkout, is written
// where it lies and stays linked), each judged where someone else could
// have put it (`platform::fs::walk`). Missing folders are made as the
// user's own tools make them (a restore brings back a folder of theirs as
// it was). Fails with the walk's error.
std::expected<std::pair<platform::fs::OpenDir, std::string>, platform::OsError> folder_of_file(const fs::path& target)
{
    using platform::fs::AtEnd;
    using platform::fs::Missing;
    auto walked = platform::fs::walk(target, Missing::end, AtEnd::judge);
    // Folders are made only after a walk has failed for want of one, and the walk is then repeated
    // because the failed one yielded no folder to write into. They are made above the path the
    // walk reports, not above `target`. Every other failure goes straight to the error return.
    if (!walked && walked.error().kind == platform::fs::WalkFailure::Kind::folder &&
        walked.error().error == ENOENT) {
        if (auto made = platform::fs::open_walked_folder(walked.error().named.parent_path(),
                                                         Missing::make_user_folders, AtEnd::judge);
            !made) {
            return std::unexpected(std::move(made.error()));
        }
        walked = platform::fs::walk(target, Missing::end, AtEnd::judge);
    }
    if (!walked) {
        return std::unexpected(platform::fs::walk_error(walked.error()));
    }
    // A target with no final name, or one that is a folder, cannot be replaced by renaming a file
    // over it, so it is reported as EISDIR before anything is written.
    if (walked->name.empty() || (walked->entry && S_ISDIR(walked->status.st_mode))) {
        return std::unexpected(platform::os_error(EISDIR));
    }
    // Opened for reading where it may be, so that the rename can be
    // flushed; the same folder either way.
    platform::UniqueFd readable(::openat(walked->folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // When the folder cannot be opened for reading, the handle from the walk is kept and the write
    // still goes ahead.
    platform::fs::OpenDir folder =
        readable ? platform::fs::OpenDir(std::move(readable), walked->folder.path()) : std::move(walked->folder);
    return std::pair{std::move(folder), std::move(walked->name)};
}

// Unlike the JSON route nothing is merged: the bytes on disk are compared with the generated
// script, and edits made to the file are lost on an update. A dry run takes the same path up to
// the write, so it reports the same status.
std::expected<WrittenHookFile, run::RunError> install_script(const fs::path& target, const std::string& script,
                                                             bool dry_run)
{
    auto existing = read_text(target);
    if (!existing) {
        return std::unexpected(std::move(existing.error()));
    }
    HookFileStatus status = HookFileStatus::created;
    if (*existing) {
        // The script is generated whole; any difference replaces it.
        status = **existing == script ? HookFileStatus::unchanged : HookFileStatus::updated;
    }
    if (!dry_run && status != HookFileStatus::unchanged) {
        if (auto written = write_harness_file(target, script); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    return WrittenHookFile{target, status};
}

}  // namespace

std::expected<void, run::RunError> write_harness_file(const fs::path& target, std::string_view bytes,
                                                      std::optional<mode_t> mode)
{
    // The file is written into the folder held, whatever its name leads
    // to by then.
    auto found = folder_of_file(target);
    if (!found) {
        return fail(run::HarnessConfigWrite{target.string(), found.error().message});
    }
    // These names refer into `found`, which owns the open folder and so must outlive the write
    // below.
    const auto& [folder, name] = *found;
    // Without a `mode` the file's own is kept; passing one, as restoring a backup does, makes that
    // one apply instead.
    auto written = platform::fs::write_file_atomically_by_step(folder, name, bytes, mode,
                                                               mode ? platform::fs::ModeOf::given
                                                                    : platform::fs::ModeOf::target);
    if (!written) {
        return fail(run::HarnessConfigWrite{target.string(), written.error().error.message});
    }
    return {};
}

std::expected<WrittenHookFile, run::RunError> merge_json_file(const fs::path& path, const Value& document,
                                                              std::optional<std::string_view> seed, bool dry_run)
{
    auto text = read_text(path);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    Value merged;
    HookFileStatus status = HookFileStatus::created;
    if (!*text) {
        // The seed matters only for a missing file. An existing one is merged as it stands and
        // gains nothing from the seed.
        Value base = Value::object();
        if (seed) {
            auto parsed = platform::json::parse(*seed);
            if (!parsed) {
                domain::harness::broken_invariant("a hook file seed reads as JSON");
            }
            base = std::move(*parsed);
        }
        merged = merge_json(base, document);
    } else {
        auto parsed = platform::json::parse(**text);
        if (!parsed) {
            // Returning before any merge or write leaves the user's broken file as it was, for
            // them to repair.
            return fail(run::HarnessConfigUnparsable{
                path.string(), "not valid JSON (" + parsed.error().text() + "); fix or remove it and re-run"});
        }
        merged = merge_json(*parsed, document);
        // Values are compared, not text, so a file that differs only in layout or member order is
        // not rewritten. Merging {"a":[1,2]} into {"a":[1]} gives {"a":[1,2]} and counts as
        // updated; doing it again appends nothing and counts as unchanged, which makes repeated
        // installs harmless. An update does lay out the whole file anew.
        status = json_equal(merged, *parsed) ? HookFileStatus::unchanged : HookFileStatus::updated;
    }
    if (!dry_run && status != HookFileStatus::unchanged) {
        if (auto written = write_harness_file(path, json_file_text(merged)); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    return WrittenHookFile{path, status};
}

HookResult install_hooks(const HookLocation& location, const HarnessDescriptor& harness, const HookSpec& spec,
                         bool dry_run)
{
    if (std::holds_alternative<HookPlacement::NoHooks>(harness.hook_placement.value)) {
        return fail(run::NoHookMapping{std::string(harness.id)});
    }
    const std::string_view name = spec.name();
    // Must come before target_path, which puts the name into file and folder names.
    if (!is_safe_hook_name(name)) {
        return fail(run::HookNameUnsafe{std::string(name)});
    }
    auto target = target_path(location, harness, name);
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }

    std::vector<WrittenHookFile> written;
    // Collects each file in writing order and reduces the result to success or error, so that the
    // visitor's branches share one return type.
    const auto keep = [&](std::expected<WrittenHookFile, run::RunError> file) -> std::expected<void, run::RunError> {
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        written.push_back(std::move(*file));
        return {};
    };
    // The event map ends up innermost: a key path of "a", "b" gives {"a":{"b":{...events...}}}.
    const auto document = [&](domain::harness::TextList key_path, const domain::harness::HookEntryShape& shape) {
        return nest_under_key_path(key_path, hook_entries_json(spec, shape));
    };

    std::expected<void, run::RunError> done = std::visit(
        [&](const auto& placement) -> std::expected<void, run::RunError> {
            using P = std::decay_t<decltype(placement)>;
            if constexpr (std::is_same_v<P, HookPlacement::SameFile>) {
                return keep(merge_json_file(*target, document(placement.key_path, placement.shape), std::nullopt,
                                            dry_run));
            } else if constexpr (std::is_same_v<P, HookPlacement::HookFile>) {
                return keep(merge_json_file(*target, document(placement.key_path, placement.shape), placement.seed,
                                            dry_run));
            } else if constexpr (std::is_same_v<P, HookPlacement::PluginDir>) {
                auto manifest = keep(merge_json_file(*target / "plugin.json",
                                                     goose_manifest(placement.manifest_template, spec), std::nullopt,
                                                     dry_run));
                // A failed manifest stops the install before hooks.json is touched. If hooks.json
                // fails instead, plugin.json stays written, and a later run finds it unchanged.
                if (!manifest) {
                    return manifest;
                }
                return keep(merge_json_file(*target / "hooks" / "hooks.json",
                                            document(placement.key_path, placement.shape), std::nullopt, dry_run));
            } else if constexpr (std::is_same_v<P, HookPlacement::ScriptPlugin>) {
                return keep(install_script(*target, opencode_plugin_script(placement.script_template, spec), dry_run));
            } else {
                return {};
            }
        },
        harness.hook_placement.value);
    // Only the error is returned; the list of files finished before it is dropped.
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return written;
}

}  // namespace tavrin_core::io::hooks
