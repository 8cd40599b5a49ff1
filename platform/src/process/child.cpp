#include "process/child.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/signals.hpp"
#include "os/unique_fd.hpp"
#include "process/jobs.hpp"
#include "process/keeper.hpp"
#include "process/launch.hpp"

namespace platform::process {
namespace {

constexpr std::size_t chunk_size = 64 * 1024;

void signal_stop(const UniqueFd& wake)
{
    ::eventfd_write(wake.get(), 1);
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline)
{
    if (!deadline) {
        return -1;
    }
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so a wait never ends just short of the deadline and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::string_view stream_name(Stream stream)
{
    return stream == Stream::out ? "standard output" : "standard error";
}

}  // namespace

struct StreamBuffer {
    explicit StreamBuffer(Stream which) : stream(which) {}

    Stream stream;
    StreamOutput output;
    std::size_t next = 0;  // the first byte read_line has not handed out
    std::optional<OsError> error;  // why the stream was cut short
};

struct Child::State {
    pid_t pid = -1;  // the program's
    pid_t keeper = -1;
    UniqueFd orders;   // to the keeper (keeper.hpp)
    UniqueFd reports;  // from the keeper; it hangs up once the keeper has exited
    std::shared_ptr<KeeperMemory> keeper_memory;  // kept until the keeper is gone
    std::string requester;  // as the let-go processes are told
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    UniqueFd stop_readers;  // eventfds that wake the threads to end them
    UniqueFd stop_writer;

    mutable std::mutex mutex;
    std::condition_variable changed;
    StreamBuffer out{Stream::out};
    StreamBuffer err{Stream::err};
    std::optional<OsError> stdin_error;
    bool stdin_closed = false;
    std::optional<Exit> exit;
    KeeperNews news;  // read from `reports` with `mutex` held

    std::thread out_reader;
    std::thread err_reader;
    std::thread stdin_writer;

    ~State()
    {
        if (keeper <= 0) {
            return;
        }
        end_job();
        join_readers();
        signal_stop(stop_writer);
        if (stdin_writer.joinable()) {
            stdin_writer.join();
        }
        release_keeper();
    }

    // Has the keeper end the program's group and whatever the program left
    // behind; a keeper whose program has ended is doing so already.
    void end_job() const { order_end(keeper, orders.get()); }

    // Waits until the keeper has ended what it held and exited, which is
    // bounded (let_go.hpp), then reaps it and tells what it let go of. Once
    // this process has begun ending on a signal, the ending owns the keeper:
    // it still tells it to end, through the orders that stay open, and this
    // process ends after it.
    void release_keeper()
    {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        {
            const std::lock_guard lock(children_lock());
            const SignalHold hold;
            if (!hold.taken()) {
                [[maybe_unused]] const int owned_by_the_ending = orders.release();
                return;
            }
            forget_job(keeper);
            orders.reset();
            while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        take_news(reports.get(), news);
        for (LetGo& let_go : news.let_go) {
            let_go.requester = requester;
            tell_let_go(let_go);
        }
        if (news.let_go_untold > 0) {
            tell_let_go_untold(LetGoUntold{news.let_go_untold, requester});
        }
    }

    // Reads what the keeper reported; call with `mutex` held.
    void read_news()
    {
        take_news(reports.get(), news);
        if (!exit && news.ending) {
            exit = Exit{.code = news.ending->code, .signal = news.ending->signal};
        }
    }

    void join_readers()
    {
        signal_stop(stop_readers);
        if (out_reader.joinable()) {
            out_reader.join();
        }
        if (err_reader.joinable()) {
            err_reader.join();
        }
    }

    // Waits until `fd` is ready for `events`; false when `stop` was
    // signalled, or when the keeper has exited while the other end of `fd`
    // is still open. Then what the program's job could be ended has been,
    // and whatever still holds that end was let go: it must not keep a
    // stream open. A stream whose other end has closed is still taken to
    // its end, however late this thread sees it: the rest of an output is
    // there to read, and an input the program did not take is an error to
    // keep.
    bool wait_ready(int fd, short events, const UniqueFd& stop) const
    {
        for (;;) {
            pollfd fds[3] = {{stop.get(), POLLIN, 0}, {reports.get(), 0, 0}, {fd, events, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            const bool stream_ended = (fds[2].revents & (POLLHUP | POLLERR)) != 0;
            return (fds[0].revents & POLLIN) == 0 && (fds[1].revents == 0 || stream_ended);
        }
    }

    // Gives up on `buffer`: its bytes are dropped, it counts as ended, and
    // the child's job is ended, so a child that writes without end stops
    // and its request fails. Call with `mutex` held.
    void cut_short(StreamBuffer& buffer, int error)
    {
        buffer.output.discard();
        buffer.next = 0;
        try {
            buffer.error = error == EFBIG
                               ? OsError{EFBIG, fmt::format("{} exceeded the {} limit", stream_name(buffer.stream),
                                                            output_limit_text)}
                               : OsError{error, fmt::format("{} could not be kept: {}", stream_name(buffer.stream),
                                                            system_error_text(error))};
        } catch (const std::exception&) {
            buffer.error = OsError{error, {}};
        }
        changed.notify_all();
        end_job();
    }

    void read_stream(int fd, StreamBuffer& buffer)
    {
        std::string chunk;
        try {
            chunk.resize(chunk_size);
        } catch (const std::bad_alloc&) {
            const std::lock_guard lock(mutex);
            cut_short(buffer, ENOMEM);
            return;
        }
        // Once stopped, the reader still takes what the pipe holds: a child
        // that has ended wrote it before the stop, and on a busy machine the
        // stop can come before this thread got a core to read it. A writer
        // that goes on (a descendant outside the group) adds at most one
        // more pipe's worth.
        bool stopped = false;
        std::size_t left_after_stop = 0;
        for (;;) {
            if (!stopped && !wait_ready(fd, POLLIN, stop_readers)) {
                stopped = true;
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
                left_after_stop = capacity > 0 ? static_cast<std::size_t>(capacity) : chunk_size;
            }
            const std::size_t wanted = stopped ? std::min(chunk.size(), left_after_stop) : chunk.size();
            if (wanted == 0) {
                break;
            }
            const ssize_t count = ::read(fd, chunk.data(), wanted);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && errno == EAGAIN && !stopped) {
                continue;
            }
            if (count <= 0) {
                break;  // end of stream, nothing more after a stop, or a read error
            }
            if (stopped) {
                left_after_stop -= static_cast<std::size_t>(count);
            }
            const auto at = Clock::now();
            const std::string_view data(chunk.data(), static_cast<std::size_t>(count));
            const std::lock_guard lock(mutex);
            if (data.size() > output_limit - buffer.output.size()) {
                cut_short(buffer, EFBIG);
                return;
            }
            try {
                buffer.output.append(data, at);
            } catch (const std::bad_alloc&) {
                cut_short(buffer, ENOMEM);
                return;
            }
            if (data.find('\n') != std::string_view::npos) {
                changed.notify_all();
            }
        }
        const std::lock_guard lock(mutex);
        buffer.output.close(Clock::now());
        changed.notify_all();
    }

    // True when the program has ended within `grace`: its keeper has
    // reported so, or has gone.
    bool ends_within(std::chrono::milliseconds grace)
    {
        const auto deadline = Clock::now() + grace;
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                read_news();
                if (exit) {
                    return true;
                }
            }
            pollfd reported{reports.get(), POLLIN, 0};
            const int ready = ::poll(&reported, 1, poll_timeout_ms(std::min(deadline, Clock::now() + std::chrono::milliseconds(10))));
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
        }
    }

    void write_input(UniqueFd fd, const std::string& bytes)
    {
        write_all_input(fd, bytes);
        fd.reset();
        const std::lock_guard lock(mutex);
        stdin_closed = true;
        changed.notify_all();
    }

    void write_all_input(const UniqueFd& fd, const std::string& bytes)
    {
        // Non-blocking, so a child that stops reading cannot hold this thread
        // past the moment it is asked to stop.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0) {
            ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count =
                ::write(fd.get(), bytes.data() + done, std::min(bytes.size() - done, chunk_size));
            if (count > 0) {
                done += static_cast<std::size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && errno == EAGAIN) {
                if (!wait_ready(fd.get(), POLLOUT, stop_writer)) {
                    return;
                }
                continue;
            }
            const int error = count < 0 ? errno : EIO;
            {
                const std::lock_guard lock(mutex);
                stdin_error = os_error(error);
            }
            // A child that no longer takes its input is not left running on
            // half of it. Many programs close their input on the way out
            // (`head` does), so give the child a moment to end by itself
            // before its job is ended: its own exit status is kept then.
            // The moment is generous because a loaded machine can take long
            // between a close and the exit.
            if (!ends_within(std::chrono::seconds(2))) {
                end_job();
            }
            return;
        }
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, OsError> Child::spawn(const Command& command)
{
    if (command.program.empty()) {
        return std::unexpected(os_error(ENOENT));
    }
    ignore_sigpipe();

    auto out_pipe = make_pipe();
    if (!out_pipe) {
        return std::unexpected(out_pipe.error());
    }
    auto err_pipe = make_pipe();
    if (!err_pipe) {
        return std::unexpected(err_pipe.error());
    }
    UniqueFd child_stdin;
    UniqueFd parent_stdin;
    if (command.stdin_mode == StdinMode::piped) {
        auto in_pipe = make_pipe();
        if (!in_pipe) {
            return std::unexpected(in_pipe.error());
        }
        child_stdin = std::move(in_pipe->read);
        parent_stdin = std::move(in_pipe->write);
    } else if (command.stdin_mode == StdinMode::null) {
        auto null = open_null(O_RDONLY);
        if (!null) {
            return std::unexpected(null.error());
        }
        child_stdin = std::move(*null);
    }

    // Made first: once the program runs, only the state's end releases its
    // keeper.
    auto state = std::make_unique<State>();
    auto kept = start_kept(command, child_stdin.get(), out_pipe->write.get(), err_pipe->write.get());
    if (!kept) {
        return std::unexpected(kept.error());
    }
    state->pid = kept->program;
    state->keeper = kept->keeper;
    state->orders = std::move(kept->orders);
    state->reports = std::move(kept->reports);
    state->keeper_memory = std::move(kept->memory);
    state->requester = command.requester.empty() ? "`" + command.program + "`" : command.requester;
    child_stdin.reset();
    out_pipe->write.reset();
    err_pipe->write.reset();

    state->stdin_fd = std::move(parent_stdin);
    state->stdin_closed = !state->stdin_fd;
    state->stdout_fd = std::move(out_pipe->read);
    state->stderr_fd = std::move(err_pipe->read);
    state->stop_readers.reset(::eventfd(0, EFD_CLOEXEC));
    state->stop_writer.reset(::eventfd(0, EFD_CLOEXEC));
    if (!state->stop_readers || !state->stop_writer) {
        return std::unexpected(os_error(errno));  // the state's end ends the job
    }

    State& shared = *state;
    Child child(std::move(state));
    try {
        shared.out_reader =
            std::thread([&shared] { shared.read_stream(shared.stdout_fd.get(), shared.out); });
        shared.err_reader =
            std::thread([&shared] { shared.read_stream(shared.stderr_fd.get(), shared.err); });
    } catch (const std::system_error& error) {
        return std::unexpected(os_error(error.code().value()));
    }
    return child;
}

pid_t Child::pid() const
{
    return state_->pid;
}

void Child::write_stdin(std::string bytes)
{
    State& shared = *state_;
    if (!shared.stdin_fd) {
        return;
    }
    if (bytes.empty()) {
        close_stdin();
        return;
    }
    try {
        shared.stdin_writer = std::thread(
            [&shared, fd = std::move(shared.stdin_fd), bytes = std::move(bytes)]() mutable {
                shared.write_input(std::move(fd), bytes);
            });
    } catch (const std::system_error& error) {
        // Without a writer the child would wait for input forever.
        const std::lock_guard lock(shared.mutex);
        shared.stdin_error = os_error(error.code().value());
        shared.stdin_closed = true;
        shared.changed.notify_all();
        shared.end_job();
    }
}

void Child::close_stdin()
{
    State& shared = *state_;
    if (shared.stdin_writer.joinable()) {
        return;  // the writer closes it when done
    }
    shared.stdin_fd.reset();
    const std::lock_guard lock(shared.mutex);
    shared.stdin_closed = true;
    shared.changed.notify_all();
}

std::optional<UniqueFd> Child::take_stdin()
{
    State& shared = *state_;
    if (shared.stdin_writer.joinable() || !shared.stdin_fd) {
        return std::nullopt;
    }
    UniqueFd taken = std::move(shared.stdin_fd);
    const std::lock_guard lock(shared.mutex);
    shared.stdin_closed = true;
    shared.changed.notify_all();
    return taken;
}

std::optional<OsError> Child::stdin_error() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->stdin_error;
}

bool Child::wait_stdin(Clock::time_point deadline)
{
    State& shared = *state_;
    std::unique_lock lock(shared.mutex);
    return shared.changed.wait_until(lock, deadline, [&shared] { return shared.stdin_closed; });
}

LineRead Child::read_line(Stream stream, std::optional<Clock::time_point> deadline)
{
    State& shared = *state_;
    StreamBuffer& buffer = stream == Stream::out ? shared.out : shared.err;
    std::unique_lock lock(shared.mutex);
    const auto ready = [&buffer] {
        return buffer.next < buffer.output.complete_size() || buffer.output.closed();
    };
    if (deadline) {
        if (!shared.changed.wait_until(lock, *deadline, ready)) {
            return LineRead{LineStatus::timed_out, {}};
        }
    } else {
        shared.changed.wait(lock, ready);
    }
    const auto line = buffer.output.line_at(buffer.next);
    if (!line) {
        return LineRead{LineStatus::closed, {}};
    }
    try {
        LineRead read{LineStatus::line, Line{std::string(line->bytes), line->at}};
        buffer.next += line->bytes.size();
        return read;
    } catch (const std::bad_alloc&) {
        shared.cut_short(buffer, ENOMEM);
        return LineRead{LineStatus::closed, {}};
    }
}

bool Child::wait_closed(Clock::time_point deadline)
{
    State& shared = *state_;
    std::unique_lock lock(shared.mutex);
    return shared.changed.wait_until(lock, deadline,
                                     [&shared] { return shared.out.output.closed() && shared.err.output.closed(); });
}

std::expected<Exit, OsError> Child::wait()
{
    auto exit = wait_for(std::nullopt);
    if (!exit) {
        return std::unexpected(exit.error());
    }
    return **exit;
}

std::expected<std::optional<Exit>, OsError> Child::wait_until(Clock::time_point deadline)
{
    return wait_for(deadline);
}

std::expected<std::optional<Exit>, OsError> Child::try_wait()
{
    return wait_for(Clock::now());
}

std::expected<std::optional<Exit>, OsError> Child::wait_for(std::optional<Clock::time_point> deadline)
{
    State& shared = *state_;
    for (;;) {
        {
            const std::lock_guard lock(shared.mutex);
            shared.read_news();
            if (shared.exit) {
                return shared.exit;
            }
        }
        if (deadline && Clock::now() >= *deadline) {
            return std::optional<Exit>();
        }
        pollfd reported{shared.reports.get(), POLLIN, 0};
        if (::poll(&reported, 1, poll_timeout_ms(deadline)) < 0 && errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
}

void Child::kill()
{
    state_->end_job();
}

std::optional<OsError> Child::output_error() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->out.error ? state_->out.error : state_->err.error;
}

Captured Child::take_output()
{
    State& shared = *state_;
    shared.join_readers();
    const std::lock_guard lock(shared.mutex);
    Captured captured{std::move(shared.out.output), std::move(shared.err.output)};
    for (StreamBuffer* buffer : {&shared.out, &shared.err}) {
        buffer->output.discard();
        buffer->next = 0;
    }
    return captured;
}

}  // namespace platform::process
