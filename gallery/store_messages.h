// What the store says to its caller, and how long its connections wait for
// another writer: given when a store is opened, added to or created.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace velquist {
namespace gallery {

constexpr int STORE_BUSY_TIMEOUT_MS = 60000;

// What the store says to its caller, who alone prints: one line of text
// without the program's prefix ("waiting for another writer of S (a dedupe
// of S ... is running)", "note: upgraded S to format version 2"). It is
// called on the thread of the call that has something to say, from inside
// that call: a wait is said while it lasts.
using StoreSay = std::function<void(const std::string& text)>;

// How the connections to a store wait for another writer's transaction and
// whom they tell; given when a store is opened, added to or created, and
// kept by each of its connections.
struct StoreMessages {
    StoreSay say;                                  // empty: nothing is said
    int busy_timeout_ms = STORE_BUSY_TIMEOUT_MS;   // then the write fails, naming the timeout
    bool say_waits = true;                         // a wait is said after a second of it, once
};

// The messages of a reader: its notes said, its waits not (a reader of the
// store's log waits for no writer but in rare moments).
inline StoreMessages Reader_Messages(StoreSay say) {
    StoreMessages messages;
    messages.say = std::move(say);
    messages.say_waits = false;
    return messages;
}

}  // namespace gallery
}  // namespace velquist
