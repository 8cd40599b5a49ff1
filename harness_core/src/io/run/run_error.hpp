#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "domain/config/knob.hpp"

namespace tavrin_core::io::run {

// The failures of the harness runner. Each kind carries the values its
// message names; texts are owned copies, lists are already joined with ", ",
// and an operating-system failure is carried as its text ("… (os error N)").

// --- configuration
struct ConfigRead { std::string path, error; bool operator==(const ConfigRead&) const = default; };
struct ConfigInvalid { std::string path, message; bool operator==(const ConfigInvalid&) const = default; };
struct ConfigEnvOverride { std::string message; bool operator==(const ConfigEnvOverride&) const = default; };

// --- prompts and schema
struct StdinReadTwice { std::uint64_t count = 2; bool operator==(const StdinReadTwice&) const = default; };
struct StdinPromptFileRepeated { std::uint64_t count = 0; bool operator==(const StdinPromptFileRepeated&) const = default; };
// `path` is "<stdin>" when standard input failed.
struct PromptFileRead { std::string path, error; bool operator==(const PromptFileRead&) const = default; };
// A prompt file staged for a harness that could not be written.
struct PromptFileWrite { std::string path, error; bool operator==(const PromptFileWrite&) const = default; };
struct NoPrompt { bool operator==(const NoPrompt&) const = default; };
struct SystemPromptFileRead { std::string path, error; bool operator==(const SystemPromptFileRead&) const = default; };
struct SchemaFileRead { std::string path, error; bool operator==(const SchemaFileRead&) const = default; };
struct SchemaInvalid { std::string message; bool operator==(const SchemaInvalid&) const = default; };

// --- harness selection
// `selection` is the whole text, `harness` the part before its first ":",
// `variant` the part after it.
struct UnknownVariant { std::string selection, harness, variant; bool operator==(const UnknownVariant&) const = default; };
struct NoHarnessSelected { bool operator==(const NoHarnessSelected&) const = default; };
struct UnknownHarness { std::string name, valid_ids; bool operator==(const UnknownHarness&) const = default; };

// --- run mode and fan-out
// `explicit_mode`: the fallback mode was set by the request or the
// configuration rather than being the default.
struct FallbackIncompatible {
    bool explicit_mode = false;
    std::string what, why;
    bool operator==(const FallbackIncompatible&) const = default;
};
struct MultiModelIncompatible { std::string what, why; bool operator==(const MultiModelIncompatible&) const = default; };

// --- turn control
struct ControlNeedsSession { bool operator==(const ControlNeedsSession&) const = default; };
struct ControlWithBatch { bool operator==(const ControlWithBatch&) const = default; };
struct ControlWithSchema { bool operator==(const ControlWithSchema&) const = default; };
struct ControlUnsupported { std::string harness, capable; bool operator==(const ControlUnsupported&) const = default; };
struct ControlOutputFormat { std::string harness, needed, selected; bool operator==(const ControlOutputFormat&) const = default; };
struct ControlModeInConfigEnvironment { std::string harness, mode; bool operator==(const ControlModeInConfigEnvironment&) const = default; };
struct ControlNoStream { std::string harness; bool operator==(const ControlNoStream&) const = default; };
struct ControlNeedsSingleHarness { std::string selected; bool operator==(const ControlNeedsSingleHarness&) const = default; };
struct ControlSocketUnavailable { bool operator==(const ControlSocketUnavailable&) const = default; };
// `limit` is the platform's unix-socket address size, its terminating NUL
// included.
struct ControlSocketPathTooLong {
    std::string address;
    std::uint64_t limit = 108;
    bool operator==(const ControlSocketPathTooLong&) const = default;
};
struct ControlSocketOpen { std::string address, error; bool operator==(const ControlSocketOpen&) const = default; };

// --- batch, resume and fork
struct BatchNeedsSingleHarness { std::uint64_t count = 0; std::string ids; bool operator==(const BatchNeedsSingleHarness&) const = default; };
struct BatchWithResume { bool operator==(const BatchWithResume&) const = default; };
struct ResumeNeedsSingleHarness { std::uint64_t count = 0; std::string ids; bool operator==(const ResumeNeedsSingleHarness&) const = default; };
struct ResumeUnsupported { std::string harness, supported; bool operator==(const ResumeUnsupported&) const = default; };
struct ForkUnsupported { std::string harness, supported; bool operator==(const ForkUnsupported&) const = default; };

// --- named sessions
struct SessionNeedsSingleHarness { std::uint64_t count = 0; std::string selected; bool operator==(const SessionNeedsSingleHarness&) const = default; };
struct SessionWithBatch { bool operator==(const SessionWithBatch&) const = default; };
struct SessionUnsupported { std::string harness, supported; bool operator==(const SessionUnsupported&) const = default; };
struct SessionNotResumableUnderControl {
    std::string session, harness, mechanism, resuming;
    bool operator==(const SessionNotResumableUnderControl&) const = default;
};
struct SessionHarnessMismatch { std::string session, recorded, requested; bool operator==(const SessionHarnessMismatch&) const = default; };
struct SessionStoreUnresolved { bool operator==(const SessionStoreUnresolved&) const = default; };
struct SessionDirNotUtf8 { std::string dir; bool operator==(const SessionDirNotUtf8&) const = default; };
struct SessionOutputFormat { std::string harness, format, session_formats; bool operator==(const SessionOutputFormat&) const = default; };

// --- stream, permission mode, deadline and reasoning
struct StreamInvalid { std::string reason; bool operator==(const StreamInvalid&) const = default; };
// A streamed run over more than one harness in the parallel run mode.
struct StreamNeedsSingleHarness { bool operator==(const StreamNeedsSingleHarness&) const = default; };
struct ModeUnsupported { std::string harness, mode, modes; bool operator==(const ModeUnsupported&) const = default; };
struct TimeoutTooLarge { std::uint64_t seconds = 0; bool operator==(const TimeoutTooLarge&) const = default; };
struct ReasoningUnsupported { std::string harness, capable; bool operator==(const ReasoningUnsupported&) const = default; };
struct ReasoningNeedsModel { std::string harness; bool operator==(const ReasoningNeedsModel&) const = default; };

// --- mock harnesses, binaries, hooks and environment
struct MockHarnessNotSelected { std::string id; bool operator==(const MockHarnessNotSelected&) const = default; };
struct CurrentExeUnknown { std::string error; bool operator==(const CurrentExeUnknown&) const = default; };
struct BinOverrideInvalid { std::string entry; bool operator==(const BinOverrideInvalid&) const = default; };
struct MockRulesRead { std::string path, error; bool operator==(const MockRulesRead&) const = default; };
struct MockRulesInvalid { std::string path, message; bool operator==(const MockRulesInvalid&) const = default; };
struct MockActionUnsupported { std::string harness, action; bool operator==(const MockActionUnsupported&) const = default; };
struct MockHookUnsupported { std::string harness, reason; bool operator==(const MockHookUnsupported&) const = default; };
struct HookPathWhitespace { std::string path; bool operator==(const HookPathWhitespace&) const = default; };
struct MockHookWiring { std::string message; bool operator==(const MockHookWiring&) const = default; };
struct HarnessConfigRead { std::string path, error; bool operator==(const HarnessConfigRead&) const = default; };
struct HarnessConfigUnparsable { std::string path, message; bool operator==(const HarnessConfigUnparsable&) const = default; };
struct NoHookMapping { std::string harness; bool operator==(const NoHookMapping&) const = default; };
struct NoGlobalHookLocation { std::string harness; bool operator==(const NoGlobalHookLocation&) const = default; };
struct GlobalHookDirUnresolved { std::string harness, variable; bool operator==(const GlobalHookDirUnresolved&) const = default; };
struct HarnessConfigWrite { std::string path, error; bool operator==(const HarnessConfigWrite&) const = default; };
struct JsonOutputWrite { std::string error; bool operator==(const JsonOutputWrite&) const = default; };
struct EnvInvalid { std::string entry; bool operator==(const EnvInvalid&) const = default; };

// --- history
struct HistoryLabelInvalid { std::string message; bool operator==(const HistoryLabelInvalid&) const = default; };
struct HistoryFormat { std::string harness, needed, selected; bool operator==(const HistoryFormat&) const = default; };
// A session log that could not be read: its path's display text and the
// error's text.
struct HistoryAccess { std::string path, error; bool operator==(const HistoryAccess&) const = default; };
struct NoHistoryDirectory { bool operator==(const NoHistoryDirectory&) const = default; };
struct HistoryRecordNotIndexed { std::string id; bool operator==(const HistoryRecordNotIndexed&) const = default; };
struct HistoryCursorInvalid { std::string cursor; bool operator==(const HistoryCursorInvalid&) const = default; };

// --- variant environment files
struct VariantEnvRead { std::string path, error; bool operator==(const VariantEnvRead&) const = default; };
struct VariantEnvPermissions { std::string path; bool operator==(const VariantEnvPermissions&) const = default; };
struct VariantEnvLine { std::uint64_t line = 0; std::string path; bool operator==(const VariantEnvLine&) const = default; };
struct VariantEnvIndirection { std::string name; bool operator==(const VariantEnvIndirection&) const = default; };

// --- output and the commands around runs
struct OutputWrite { std::string path, error; bool operator==(const OutputWrite&) const = default; };
struct SyncConflict { std::string first, second, file; bool operator==(const SyncConflict&) const = default; };
struct GlobalSyncScope { std::string harness; bool operator==(const GlobalSyncScope&) const = default; };
struct NoPreToolGate { std::string harness; bool operator==(const NoPreToolGate&) const = default; };
struct StarterConfigExists { std::string path; bool operator==(const StarterConfigExists&) const = default; };
struct StarterConfigWrite { std::string path, error; bool operator==(const StarterConfigWrite&) const = default; };
struct NoSessionStoreDirectory { bool operator==(const NoSessionStoreDirectory&) const = default; };
struct InputRedirectionInvalid { std::string message; bool operator==(const InputRedirectionInvalid&) const = default; };
struct StdoutWrite { std::string error; bool operator==(const StdoutWrite&) const = default; };

// --- refusals beyond the declared failures
// A project path whose session-store folder would leave the store (its slug
// is `.` or `..`); the message says so.
struct SessionProjectInvalid { std::string message; bool operator==(const SessionProjectInvalid&) const = default; };
// A hook name that could not be written safely into file names, a plugin
// manifest or a plugin script.
struct HookNameUnsafe { std::string name; bool operator==(const HookNameUnsafe&) const = default; };
// A path for a hook command holding a character a shell would interpret:
// the path, and the first such character as shown.
struct HookPathUnsafe { std::string path, character; bool operator==(const HookPathUnsafe&) const = default; };

// Where a streaming run was asked for, when it meets `--format text`.
struct StreamSource {
    enum class Kind { flag, config_file, environment, compact };
    Kind kind = Kind::flag;
    std::string config_path{};  // only for `config_file`

    // "--stream", "`stream = true` in {path} (the --stream setting)",
    // "TAVRIN_STREAM (the --stream setting)" or "--compact".
    std::string describe() const;

    bool operator==(const StreamSource&) const = default;
};
// The reason the message gives follows from the source.
struct TextFormatWithStream { StreamSource source; bool operator==(const TextFormatWithStream&) const = default; };

// Why a harness-runner operation failed as a whole. The alternatives are in
// the order the runner declares its failures.
struct RunError {
    std::variant<NoHarnessSelected, UnknownHarness, UnknownVariant, VariantEnvRead,
                 VariantEnvPermissions, VariantEnvLine, VariantEnvIndirection, SyncConflict,
                 MockHarnessNotSelected, CurrentExeUnknown, TimeoutTooLarge, NoPrompt,
                 StdinPromptFileRepeated, StdinReadTwice, BatchNeedsSingleHarness, BatchWithResume,
                 FallbackIncompatible, MultiModelIncompatible, ResumeNeedsSingleHarness,
                 ResumeUnsupported, ForkUnsupported, SessionNeedsSingleHarness, SessionWithBatch,
                 SessionUnsupported, SessionNotResumableUnderControl, SessionOutputFormat,
                 SessionHarnessMismatch, SessionStoreUnresolved, ModeUnsupported,
                 ReasoningUnsupported, ReasoningNeedsModel, HarnessConfigRead,
                 HarnessConfigUnparsable, NoHookMapping, NoGlobalHookLocation,
                 GlobalHookDirUnresolved, GlobalSyncScope, NoPreToolGate, MockRulesRead,
                 MockRulesInvalid, MockActionUnsupported, MockHookUnsupported, HookPathWhitespace,
                 MockHookWiring, HarnessConfigWrite, StarterConfigExists, StarterConfigWrite,
                 PromptFileRead, PromptFileWrite, SystemPromptFileRead, SchemaFileRead, SchemaInvalid, StreamInvalid,
                 StreamNeedsSingleHarness,
                 TextFormatWithStream, ConfigRead, ConfigInvalid, ConfigEnvOverride,
                 BinOverrideInvalid, EnvInvalid, OutputWrite, HistoryAccess, NoHistoryDirectory,
                 HistoryFormat, HistoryRecordNotIndexed, HistoryLabelInvalid, HistoryCursorInvalid,
                 ControlNeedsSession, ControlUnsupported, ControlNeedsSingleHarness,
                 ControlWithBatch, ControlSocketUnavailable, ControlNoStream, ControlWithSchema,
                 ControlModeInConfigEnvironment, ControlOutputFormat, ControlSocketPathTooLong,
                 ControlSocketOpen, NoSessionStoreDirectory, InputRedirectionInvalid,
                 SessionDirNotUtf8, JsonOutputWrite, StdoutWrite, SessionProjectInvalid, HookNameUnsafe,
                 HookPathUnsafe>
        kind;
    // How the user of the program that ran it sets a run: the texts that
    // tell what to change name the `tavrin` command's flags, or for
    // `setting` the settings of tavrin.toml and the TAVRIN_ variables. A run
    // gives its failure its request's knob.
    domain::config::Knob knob = domain::config::Knob::flag;

    bool operator==(const RunError&) const = default;

    // The message shown to the user: the kind's text with its values filled
    // in, with no prefix and no trailing line feed.
    std::string message() const;
};

}  // namespace tavrin_core::io::run
