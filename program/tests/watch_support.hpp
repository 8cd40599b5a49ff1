/*
 * Supplies what the watch tests share: a controlled environment, files with exact bytes, and
 * journal lines and results to compare with. Both line builders open a JSON object, write the type
 * tag first, let write_members add the record's fields beside it, and close the object before
 * taking the text. The scratch directory and the file reader come from the shared test support.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "report/report_writer.hpp"
#include "file_bytes.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"
#include "watch/finished.hpp"

namespace watch_test {

// Clears the variables that choose the watch directory, sets what a test
// asks for, and puts the previous values back when it ends.
class ScopedEnv : public test_support::ScopedEnv {
public:
    ScopedEnv()
    {
        // set() saves each old value before clearing it, so a test may set these again and the
        // base destructor still restores the originals.
        for (const char* name : {"QUORVEL_WATCH_DIR", "XDG_STATE_HOME", "HOME", "LOCALAPPDATA", "TMPDIR"}) {
            set(name, std::nullopt);
        }
    }
};

using test_support::ScratchDir;

using test_support::read_bytes;

// Replaces earlier content. The parent directory must exist, since opening the stream creates only
// the file.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A journal line: `type` first, then the record's members at the top level.
template <class R>
std::string record_line(std::string_view type, const R& record)
{
    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    object.field_tag_str("type", type);
    quorvel::watch::write_members(object, record);
    object.end();
    return out.take();
}

inline std::string failure_line(std::string_view message)
{
    quorvel::report::FailureReport failure;
    failure.schema_version = 14;
    failure.error.message = std::string(message);
    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    object.field_tag_str("type", "failure");
    quorvel::report::write_members(object, failure);
    object.end();
    return out.take();
}

// The one eval's flag follows the exit code, true only for 0, while completed is chosen
// separately.
inline quorvel::watch::Finished finished_with(std::int32_t exit_code, bool completed = true)
{
    quorvel::watch::Finished finished;
    finished.exit_code = exit_code;
    finished.completed = completed;
    finished.max_turns = 4;
    finished.evals = {{quorvel::watch::FinishedEval::Boolean{"tests pass", exit_code == 0, "ran them"}}};
    return finished;
}

}  // namespace watch_test
