// Built into the program under ThreadSanitizer only: the reports that come
// from inside libcpp-httplib are not read. That library is built without the
// sanitizer, so the synchronisation in its own code (the guards of its
// function-local statics, say) is invisible to it, and a server under load
// shows races that are none. The server's own code stays checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
