#pragma once

#include <atomic>
#include <memory>

namespace tavrin_core::io::run {

// Asks a run to stop. Copies share one flag, so the caller, its event sink
// and every worker of the run see the same answer; the flag only ever goes
// from clear to set, so one token serves one run.
class CancelToken {
public:
    // A fresh token whose flag is clear.
    CancelToken();

    // Sets the flag; calling it again changes nothing.
    void cancel() const;

    // Whether the flag is set.
    bool is_cancelled() const;

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Whether a run should stop: its token is cancelled or the process received
// a console interrupt. Every place that polls the token polls both.
bool stop_requested(const CancelToken& token);

}  // namespace tavrin_core::io::run
