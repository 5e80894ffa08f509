// What a command reads its gallery from: a gallery file (--gallery G, of
// any input format) or a store (--store S), as records with their names and
// keys (a gallery's positions, a store's ids); and what a command that writes
// a store says while it waits for another writer (--busy-timeout).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/inputs.h"
#include "cli/options.h"
#include "gallery/store.h"

namespace velquist {
namespace cli {

using gallery::Store;
using gallery::StoreMessages;

struct Source {
    bool store = false;
    std::string path;
    std::vector<TemplateRecord> records;
    std::vector<std::string> names;
    std::vector<int64_t> ids;   // a store's, ascending; empty for a gallery
    int64_t shard_size = 0;     // a store's; 0 for a gallery

    // The key of the record at a position: its id in a store, else the position.
    int64_t Key(int64_t position) const { return store ? ids[std::size_t(position)] : position; }
};

// The records of a gallery file, its error or notes said (Load_Templates);
// EXIT_DONE or EXIT_BAD_INPUT.
int Load_Gallery(const std::string& path, InputFormat format, Source& out);
// The records of an open store in id order, or its error said as command's.
int Load_Store(Store& store, const char* command, Source& out);
// The same of the store at path, opened and closed again.
int Load_Store(const std::string& path, const char* command, Source& out);

// A writer's messages: said on stderr as the command's, the wait for
// another writer as long as --busy-timeout gives; false after saying what is
// wrong with it.
bool Writer_Messages(const BusyTimeoutOption& busy_timeout, StoreMessages& out);

}  // namespace cli
}  // namespace velquist
