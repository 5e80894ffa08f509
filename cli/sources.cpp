/*
 * Loads a gallery file or a store into a Source, so that commands read either in the same shape,
 * and sets up the messages of a command that writes. The loaders start from an empty Source and
 * return an exit code; of the two Load_Store functions, the one taking a path opens the store and
 * passes it to the other.
 */
#include "cli/sources.h"

#include <utility>

#include "cli/exit_codes.h"
#include "cli/output.h"

namespace velquist {
namespace cli {

using namespace gallery;

int Load_Gallery(const std::string& path, InputFormat format, Source& out) {
    out = Source{};
    out.path = path;
    Loaded loaded;
    if (!Load_Templates(path, format, loaded)) return EXIT_BAD_INPUT;
    out.records = std::move(loaded.records);
    out.names = std::move(loaded.names);
    return EXIT_DONE;
}

int Load_Store(Store& store, const char* command, Source& out) {
    out = Source{};
    out.store = true;
    out.path = store.path;
    std::vector<StoredRecord> stored;
    std::string error;
    if (!Load_Store_Records(store, false, stored, error)) {
        Report_Error(command, "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    out.shard_size = store.shard_size;
    Split_Stored(stored, out.records, out.names, out.ids);
    return EXIT_DONE;
}

int Load_Store(const std::string& path, const char* command, Source& out) {
    Store store;
    std::string error;
    // When the store cannot be opened, out is left as it was.
    if (!Open_Store(path, store, error, Reader_Messages(Say_On_Stderr(command)))) {
        Report_Error(command, "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    const int code = Load_Store(store, command, out);
    // The path is put back as the caller gave it, also when the load failed.
    out.path = path;
    return code;
}

bool Writer_Messages(const BusyTimeoutOption& busy_timeout, StoreMessages& out) {
    if (!busy_timeout.Read(&out.busy_timeout_ms)) return false;
    out.say = Say_On_Stderr(busy_timeout.line.Command());
    return true;
}

}  // namespace cli
}  // namespace velquist
