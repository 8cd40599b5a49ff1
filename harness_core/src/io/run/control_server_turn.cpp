/*
 * Runs one harness turn over HTTP against a pooled control server and turns the outcome into a
 * RunResult. run_control_server_turn settles model, server declaration, pool folder and permission
 * mode first, then leases a server that answers, opens a session on it and lends that session to
 * the TurnControl while the events are followed. Whatever fails before the turn starts ends in
 * not_started; later trouble is carried inside the TurnCapture. Both ways pass through
 * capture_process_run, so a result is built alike however the turn ended. The lease has to outlast
 * the session's use, so it is released after the session is detached.
 */
#include "io/run/control_server_turn.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "domain/control/fnv_hash.hpp"
#include "domain/control/server_address.hpp"
#include "fs/private_dir.hpp"
#include "io/http/exchange.hpp"
#include "io/run/control_socket.hpp"
#include "io/server_pool/launch_plan.hpp"
#include "io/server_pool/server_pool.hpp"
#include "net/loopback.hpp"
#include "os/env.hpp"
#include "process/identity.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::io::run {
namespace {

namespace dh = domain::http;
namespace control_names = domain::control;
namespace pool = server_pool;
using Clock = std::chrono::steady_clock;

// A fixed name is enough because the folder holding it is chosen by the server key.
constexpr std::string_view socket_file = "server.sock";

std::string_view shape_name(dh::HttpDialect dialect)
{
    return dialect == dh::HttpDialect::opencode ? "opencode-http" : "crush-http";
}

std::string now_rfc3339()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 gives a negative count, which is written as the epoch itself.
    return platform::time::format_rfc3339_millis(millis < 0 ? 0 : static_cast<platform::time::EpochMillis>(millis));
}

IoError invalid_data(std::string text)
{
    return IoError{IoErrorKind::invalid_data, std::move(text)};
}

// A port the system picked on 127.0.0.1 and let go again, for the server
// to listen on.
std::expected<control_names::ServerAddress, std::string> free_tcp_address()
{
    // Port 0 leaves the choice to the system. The listener lives until this function returns,
    // which frees the port for the server.
    auto listener = platform::net::TcpListener::bind_loopback(0);
    if (!listener) {
        return std::unexpected(
            fmt::format("could not find a free port for the control server: {}", listener.error().message));
    }
    auto port = listener->local_port();
    if (!port) {
        return std::unexpected(
            fmt::format("could not read the chosen control-server port: {}", port.error().message));
    }
    if (*port == 0) {
        return std::unexpected("the OS offered no usable port: 0 is not a dialable port");
    }
    return control_names::TcpAddress{*port};
}

std::expected<control_names::ServerAddress, std::string> socket_address(const std::filesystem::path& pool_dir)
{
    // The pool's own folder, held to the pool's checks: the socket must not
    // land where someone else could swap it.
    if (auto made = platform::fs::open_state_dir(pool_dir.parent_path(), pool_dir.filename(),
                                                 platform::fs::IfMissing::create);
        !made) {
        return std::unexpected(fmt::format("could not prepare the control-server socket: {}", made.error().message));
    }
    // The server is told this path and clients dial it, so it must not depend on a working
    // directory. A relative pool root is reported here.
    auto path = require_absolute((pool_dir / socket_file).string());
    if (!path) {
        return std::unexpected(fmt::format("the control-server socket path is unusable: {}", path.error()));
    }
    return control_names::UnixSocketAddress{std::move(*path)};
}

// The result of a turn that failed before it started.
RunResult not_started(const ControlServerCandidate& candidate, std::string message)
{
    // Goes by way of a capture, so the result gets the spawn-error status and equal start and end
    // instants. The command recorded is the program alone.
    const runner::ProcessRun run = capture_process_run(failed_turn_capture(std::move(message)));
    return RunResult::from_output(*candidate.descriptor, candidate.program, {candidate.program},
                                  candidate.output_format, run, nullptr, 1, candidate.prompt, candidate.model);
}

// A lease on a server that answers, and where to dial it.
struct ReadyServer {
    // Owned by whoever holds the struct: the caller keeps it through the whole turn and releases
    // it afterwards.
    pool::PoolLease lease;
    dh::DialAddress address;
};

// Plans, leases and waits for the server; a server that dies before it
// answers is replaced once.
std::expected<ReadyServer, std::string> lease_ready_server(dh::HttpDialect dialect,
                                                           const ControlServerCandidate& candidate,
                                                           const domain::harness::ControlServerLaunch& declaration,
                                                           const std::filesystem::path& root, const std::string& key,
                                                           std::chrono::nanoseconds wait)
{
    const std::string_view harness = candidate.descriptor->id;
    constexpr int relaunches = 1;
    // Attempt 0 may go round again and attempt 1 may not, so at most two servers are leased. Each
    // attempt waits up to the full `wait`.
    for (int attempt = 0;; ++attempt) {
        // Chosen anew on each attempt, so a replacement TCP server is planned on a freshly picked
        // port.
        std::expected<control_names::ServerAddress, std::string> address;
        switch (declaration.transport) {
        case domain::harness::ServerTransport::stdio:
            return std::unexpected("a stdio server is not reached over HTTP");
        case domain::harness::ServerTransport::tcp:
            address = free_tcp_address();
            break;
        case domain::harness::ServerTransport::unix_socket:
            address = socket_address(root / key);
            break;
        }
        if (!address) {
            return std::unexpected(address.error());
        }
        auto plan = pool::plan_launch(candidate.program, declaration, {}, std::move(*address), {});
        if (!plan) {
            return std::unexpected(fmt::format("could not plan the control server launch: {}", plan.error().message));
        }
        auto lease = pool::acquire(root, key, *plan, server_idle_grace);
        if (!lease) {
            return std::unexpected(fmt::format("could not start the control server: {}", lease.error().message));
        }
        // Another process's server may listen elsewhere than planned.
        auto dial = control_names::dial_address(lease->record().address);
        if (!dial) {
            return std::unexpected(
                fmt::format("the control server for `{}` cannot be reached over HTTP: {}", harness, dial.error()));
        }
        // The probe captures its own copy of the record, so it keeps asking about the process
        // leased here and holds no reference to `lease`, which is moved out on success.
        const pool::ServerRecord leased = lease->record();
        const Readiness ready =
            wait_control_ready(dialect, *dial, wait, [leased] { return pool::is_alive(leased); });
        if (std::holds_alternative<ServerAnswered>(ready)) {
            return ReadyServer{std::move(*lease), std::move(*dial)};
        }
        // Given back on both kinds of failure, and before another acquire. Only a server that is
        // gone is tried again; one that runs but stays silent has already used up its wait.
        lease->release();
        if (const auto* gone = std::get_if<ServerGone>(&ready); gone != nullptr && attempt < relaunches) {
            continue;
        }
        if (const auto* gone = std::get_if<ServerGone>(&ready)) {
            return std::unexpected(gone->message);
        }
        // Answered and gone are ruled out above, so this alternative is the one left and the get
        // cannot throw.
        return std::unexpected(std::get<ServerNoAnswer>(ready).message);
    }
}

}  // namespace

std::chrono::nanoseconds readiness_wait(std::chrono::nanoseconds timeout)
{
    // Zero or less means the candidate has no time-out. Otherwise 30 s stays 30 s, while ten
    // minutes is cut to the cap of 90 s.
    if (timeout <= std::chrono::nanoseconds::zero()) {
        return readiness_cap;
    }
    return std::min<std::chrono::nanoseconds>(timeout, readiness_cap);
}

RunResult run_control_server_turn(dh::HttpDialect dialect, TurnControl& control,
                                  const ControlServerCandidate& candidate, std::string_view prompt,
                                  const ControlContext& context, domain::config::PermissionMode mode)
{
    const auto& descriptor = *candidate.descriptor;
    const std::string_view harness = descriptor.id;

    // Filled for opencode only. A crush turn leaves it empty, and its model appears just in the
    // result. A model that cannot be split is refused here, before any server is leased.
    std::optional<dh::ModelRef> model;
    if (dialect == dh::HttpDialect::opencode && candidate.model) {
        model = dh::split_model(*candidate.model);
        if (!model) {
            return not_started(
                candidate,
                fmt::format("a controlled `{}` turn names its model to the session it opens, and that route takes a "
                            "provider and an id: `--model {}` names no provider. Use the fully-qualified "
                            "`<provider>/<model>` form (e.g. `anthropic/claude-haiku-4-5`), the same id `opencode "
                            "run --model` takes",
                            harness, *candidate.model));
        }
    }
    if (!descriptor.control_server) {
        return not_started(candidate, fmt::format("`{}` declares HTTP control but no server to run it", harness));
    }
    const auto root = pool::servers_root();
    if (!root) {
        return not_started(candidate, "no state directory to keep the control-server pool in");
    }
    // A null posture means the harness has no way to express the mode. The turn is refused rather
    // than run under other permissions than those asked for.
    const auto* posture = descriptor.mode_support(mode);
    if (posture == nullptr) {
        return not_started(candidate, fmt::format("`{}` cannot express `--mode {}`", harness,
                                                  domain::config::permission_mode_name(mode)));
    }
    const bool deny = posture->denies_approvals;

    // These views borrow the names held by the descriptor, which must outlive the key's
    // computation.
    std::vector<std::string_view> variable_names;
    for (const auto& [name, value] : descriptor.control_server->env) {
        variable_names.push_back(name);
    }
    // The key is made from the harness id and the present values of the declared variables. It
    // names the pool entry and, for a unix socket, the folder the socket lies in.
    const std::string key = control_names::server_key(harness, server_env_values(variable_names));

    // The wait for readiness is not taken off the turn's time: follow_control_events below is
    // given the candidate's whole time-out again.
    auto server = lease_ready_server(dialect, candidate, *descriptor.control_server, *root, key,
                                     readiness_wait(candidate.timeout));
    if (!server) {
        return not_started(candidate, server.error());
    }
    auto session = open_control_session(dialect, server->address, context.working_dir, deny,
                                        control_client_id(harness), model);
    if (!session) {
        return not_started(candidate, session.error().message);
    }

    // The session is attached just for the span in which events are followed. Detaching and
    // finishing come before the lease is released, so the control handle is done with the server
    // by the time it goes back to the pool.
    control.set_mechanism(HttpServerMode{dialect});
    control.attach_session(*session);
    const TurnCapture capture =
        follow_control_events(*session, prompt, deny, candidate.timeout, control.redirection_probe());
    control.detach_session();
    control.finish_turn();
    // Copied while the lease is still held, because the record is read through it. The result
    // shows this command line, not the bare program.
    const std::vector<std::string> command = server->lease.record().argv;
    server->lease.release();

    RunResult result =
        RunResult::from_output(descriptor, candidate.program, command, candidate.output_format,
                               capture_process_run(capture), nullptr, 1, candidate.prompt, candidate.model);
    // The result above was built from the event lines standing in as output. The session id, and
    // the assistant's text when the stream gave one, are put over it; the source then reads for
    // example `http:opencode-http`.
    result.session_id = dh::session_id_of(session->session);
    if (capture.text) {
        result.text = *capture.text;
        result.text_source = fmt::format("http:{}", shape_name(dialect));
    }
    return result;
}

// Each round checks the process, probes once and looks at the deadline only after a failed probe.
// So even a zero `wait` gets one probe, and the last round may run past the deadline by the length
// of that probe.
Readiness wait_control_ready(dh::HttpDialect dialect, const dh::DialAddress& address, std::chrono::nanoseconds wait,
                             const ServerAliveProbe& alive)
{
    const dh::HttpRequest probe = dh::health_request(dialect);
    const dh::ServerEndpoint endpoint{address, probe_timeout};
    const auto deadline = Clock::now() + wait;
    // Stands in the message when the process is found gone before the first probe; later rounds
    // replace it with the latest exchange error.
    std::string last_error = "it never accepted a connection";
    for (;;) {
        if (!alive()) {
            return ServerGone{fmt::format("the control server exited before it answered: {}", last_error)};
        }
        auto answer = http::round_trip(endpoint, probe);
        if (answer) {
            // An answer alone does not prove who sent it: the leased process may have exited and
            // another program may hold its address. Only a process still alive after the exchange
            // counts as ready.
            if (alive()) {
                return ServerAnswered{};
            }
            return ServerGone{"the control server exited before it answered: something else answered at its address"};
        }
        last_error = answer.error().message;
        // The cast drops fractions, so a wait of 1500 ms is reported as 1s.
        if (Clock::now() >= deadline) {
            return ServerNoAnswer{fmt::format("the control server did not answer within {}s: {}",
                                              std::chrono::duration_cast<std::chrono::seconds>(wait).count(),
                                              last_error)};
        }
        std::this_thread::sleep_for(readiness_poll);
    }
}

// Errors of the exchange itself pass through unchanged, without `step`. A 204 is returned as a
// success, while a 302 becomes an error quoting the trimmed body.
std::expected<dh::HttpResponse, IoError> control_call(const dh::ServerEndpoint& endpoint,
                                                     const dh::HttpRequest& request, std::string_view step)
{
    auto response = http::round_trip(endpoint, request);
    if (!response) {
        return std::unexpected(response.error());
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(IoError{IoErrorKind::other,
                                       fmt::format("could not {} ({} {} answered {}): {}", step,
                                                   dh::method_text(request.method), request.path, response->status,
                                                   platform::text::trim_white_space(response->body))});
    }
    return response;
}

std::expected<ServerSession, IoError> open_control_session(dh::HttpDialect dialect, const dh::DialAddress& address,
                                                           const std::filesystem::path& working_dir, bool deny,
                                                           std::string_view client_id,
                                                           std::optional<dh::ModelRef> model)
{
    // The endpoint is also handed out in the ServerSession, so its time limit goes along to
    // whoever uses the session.
    const dh::ServerEndpoint endpoint{address, session_timeout};
    // Shared by the creation steps: a 2xx answer may still lack an id, and then becomes
    // invalid_data with the body quoted.
    auto created = [](const dh::HttpResponse& response, std::string_view what) -> std::expected<std::string, IoError> {
        if (auto id = dh::created_id(response.body)) {
            return *id;
        }
        return std::unexpected(invalid_data(
            fmt::format("the control server {}: {}", what, platform::text::trim_white_space(response.body))));
    };

    dh::ControlSession session;
    if (dialect == dh::HttpDialect::opencode) {
        auto response =
            control_call(endpoint, dh::create_session_request(dh::OpencodeSetup{std::move(model), working_dir}),
                         "open the control session");
        if (!response) {
            return std::unexpected(response.error());
        }
        auto id = created(*response, "answered no usable id");
        if (!id) {
            return std::unexpected(id.error());
        }
        session = dh::OpencodeSession{std::move(*id)};
    } else {
        // Checked before the first request, so an unusable client id leaves no workspace behind on
        // the server.
        auto client = dh::check_client_id(client_id);
        if (!client) {
            return std::unexpected(IoError{IoErrorKind::invalid_input, client.error()});
        }
        auto response =
            control_call(endpoint, dh::create_session_request(dh::CrushSetup{deny, working_dir, *client}),
                         "open the control session");
        if (!response) {
            return std::unexpected(response.error());
        }
        auto workspace = created(*response, "answered no usable id");
        if (!workspace) {
            return std::unexpected(workspace.error());
        }
        // The session is created inside the workspace, so this needs the id from the step before.
        // The same client id is sent in both requests and kept in the session.
        auto in_workspace =
            control_call(endpoint, dh::workspace_session_request(*workspace, *client), "create the control session");
        if (!in_workspace) {
            return std::unexpected(in_workspace.error());
        }
        auto id = created(*in_workspace, "created no usable session");
        if (!id) {
            return std::unexpected(id.error());
        }
        session = dh::CrushSession{std::move(*workspace), std::move(*id), std::move(*client)};
    }
    // Comes last because the request is built from the finished session. Some sessions need none;
    // where one is needed and refused, opening fails, so no prompt is sent under the wrong
    // posture.
    if (auto skip = dh::skip_permissions_request(session, deny)) {
        if (auto answered = control_call(endpoint, *skip, "set the permission posture"); !answered) {
            return std::unexpected(answered.error());
        }
    }
    return ServerSession{endpoint, std::move(session)};
}

std::string control_client_id_for(std::string_view harness_id, std::uint32_t pid)
{
    // Shifts fix the byte order, lowest first, so the id does not depend on the machine: pid
    // 0x1234 gives 34 12 00 00.
    const char pid_bytes[4] = {static_cast<char>(pid & 0xFF), static_cast<char>((pid >> 8) & 0xFF),
                               static_cast<char>((pid >> 16) & 0xFF), static_cast<char>((pid >> 24) & 0xFF)};
    // The first hash seeds the second, so harness id and pid both shape the result. A hash of
    // 0x0123456789abcdef would print as 01234567-89ab-4def-8abc-456789abcdef.
    std::uint64_t hash = control_names::fnv1a(harness_id);
    hash = control_names::fnv1a(std::string_view(pid_bytes, 4), hash);
    // The layout of a version 4 UUID, though the groups overlap.
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", (hash >> 32) & 0xFFFFFFFF, (hash >> 16) & 0xFFFF,
                       hash & 0xFFF, (hash >> 12) & 0xFFF, hash & 0xFFFFFFFFFFFFULL);
}

std::string control_client_id(std::string_view harness_id)
{
    return control_client_id_for(harness_id, static_cast<std::uint32_t>(platform::process::current_pid()));
}

std::vector<control_names::EnvEntry> server_env_values(domain::harness::TextList names)
{
    std::vector<control_names::EnvEntry> entries;
    for (const auto name : names) {
        auto value = platform::env::var(name);
        // An unset variable keeps its entry, without a value, so it stays distinct from one set to
        // an empty string.
        entries.emplace_back(std::string(name), value ? std::optional<std::string>(std::move(*value)) : std::nullopt);
    }
    return entries;
}

TurnCapture failed_turn_capture(std::string message)
{
    // Read once, so both instants are the same and agree with the duration of zero.
    const std::string now = now_rfc3339();
    return TurnCapture{CaptureNotStarted{std::move(message)}, 0, "", now, now, std::nullopt};
}

runner::ProcessRun capture_process_run(const TurnCapture& capture)
{
    runner::ProcessRun run;
    if (std::holds_alternative<CaptureCompleted>(capture.outcome)) {
        run.status = domain::events::Status::ok;
    } else if (const auto* timed_out = std::get_if<CaptureTimedOut>(&capture.outcome)) {
        run.status = domain::events::Status::timeout;
        run.error = timed_out->message;
    } else if (const auto* not_started = std::get_if<CaptureNotStarted>(&capture.outcome)) {
        run.status = domain::events::Status::spawn_error;
        run.error = not_started->message;
    } else {
        // Failed is the only alternative left. A further one added to CaptureOutcome would land
        // here and make the get throw, so it needs a branch of its own above.
        run.status = domain::events::Status::nonzero;
        run.error = std::get<CaptureFailed>(capture.outcome).message;
    }
    // Copied for every outcome, so a turn that timed out or failed keeps the events received up to
    // then.
    run.duration_ms = capture.duration_ms;
    run.stdout_text = capture.stdout_text;
    run.started_at = capture.started_at;
    run.finished_at = capture.finished_at;
    return run;
}

}  // namespace tavrin_core::io::run
