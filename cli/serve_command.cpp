// velquist serve: a store behind an HTTP API and a web page.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "cli/serve/access.h"
#include "cli/serve/server.h"

namespace velquist {
namespace cli {
namespace {

// Turns the command line of velquist serve into a new token file or a running server. Run_Serve
// answers a request for help, parses the rest into a ServeLine, and then takes one of two paths:
// --make-token writes its file and ends, while any other line is checked by Read_Serve_Options
// into a ServeOptions that serve::Serve runs on until it is stopped. Values are checked before the
// server is started, so a refused option leaves no port bound. Exit codes travel back up
// unchanged, with bad usage kept apart from input that cannot be used.
const char HELP[] =
    "usage: velquist serve --store S [--listen 127.0.0.1:8080] [--token-file F]\n"
    "                      [--level N] [--threads N] [--header-timeout S]\n"
    "                      [--max-body BYTES] [--connections-per-address N]\n"
    "                      [--tls-cert FILE --tls-key FILE]\n"
    "                      [--allow-host NAME]... [--trust-proxy ADDR]...\n"
    "       velquist serve --make-token FILE\n"
    "                      [--audit-log F [--audit-searches]]\n"
    "\n"
    "Keeps every shard of the store S prepared in memory and answers over HTTP:\n"
    "searches (the same matches as velquist search --store), enrolments that\n"
    "add a record unless it is a duplicate (the search and the add one write\n"
    "transaction of the store), the records, health and metrics, and a web page\n"
    "at /. The server's own adds and removals change the prepared shards; a\n"
    "change another process made (the store's generation) is loaded before the\n"
    "next answer. docs/serve.md lists the routes with curl examples.\n"
    "\n"
    "  --listen HOST:PORT  the address to listen on (default 127.0.0.1:8080;\n"
    "                      [::1]:PORT for IPv6; port 0 takes a free port). Beyond\n"
    "                      loopback it says so, and writes need --token-file\n"
    "  --token-file F      every request but /healthz and the page needs\n"
    "                      'Authorization: Bearer TOKEN', TOKEN the first line of F\n"
    "                      (at least 16 bytes)\n"
    "  --make-token F      writes a new token (32 random bytes in hex) into a new\n"
    "                      file F, readable by its owner only, and exits\n"
    "  --allow-host NAME   a name (any port) the Host and Origin headers may give\n"
    "                      besides the server's address (and localhost,\n"
    "                      127.0.0.1, [::1] on loopback): the name a reverse proxy\n"
    "                      or the users reach it by. Other names get 403, and so\n"
    "                      do writes sent by a page of another origin. Repeatable\n"
    "  --trust-proxy ADDR  requests from ADDR (a reverse proxy) are logged as\n"
    "                      from the last address of their X-Forwarded-For.\n"
    "                      Repeatable\n"
    "  --level N           security level 0..7 of a request that gives none\n"
    "                      (default 3)\n"
    "  --threads N         threads of one search: 0 every core (default)\n"
    "  --header-timeout S  a request's head must arrive within S seconds of its\n"
    "                      first byte (default 10), its body within S seconds\n"
    "                      and one more for each 64 KiB; 408 otherwise. An idle\n"
    "                      connection closes after 5 s\n"
    "  --max-body BYTES    bodies over BYTES, however sent, get 413 (default\n"
    "                      1048576); encoded ones (Content-Encoding) get 415\n"
    "  --connections-per-address N\n"
    "                      connections open at once from one address (default\n"
    "                      32; 0 no limit); more get 503\n"
    "  --tls-cert FILE     HTTPS: the certificate chain and its private key, PEM\n"
    "  --tls-key FILE      files read at the start (a renewed one needs a restart)\n"
    "  --audit-log F       appends each entry of the audit trail (every write,\n"
    "                      refused or done; velquist store audit prints those the\n"
    "                      store keeps) to F as a JSON line, written before the\n"
    "                      answer; F is made mode 0600 and opened again on SIGHUP\n"
    "  --audit-searches    logs every search to F too\n"
    "\n"
    "Prints 'velquist serve: listening on http://HOST:PORT/' (https:// with TLS)\n"
    "on stdout once it accepts connections. docs/serve-security.md says what\n"
    "the connections' limits defend and what they leave to a reverse proxy.\n"
    "SIGTERM or SIGINT finishes the requests in flight and closes the store; an\n"
    "add answered 201 is committed, whatever happens next.\n"
    "An add retried with the same name and the same record (its answer lost)\n"
    "is answered 200 with the first one's id and \"repeated\": true.\n"
    "When the store's path no longer names the file opened (the store was\n"
    "replaced or deleted under the server) every answer is 503 until a restart:\n"
    "stop the server before replacing or restoring its store.\n"
    "exit: 0 stopped by a signal (or a token written); 1 the store cannot be\n"
    "      opened, the address bound (in use: 'the address is in use'), or a\n"
    "      bad token file, certificate or key; 2 usage\n";

// Counted in characters of the trimmed first line, not in random bits; the 64 hex digits
// Make_Token writes are well above it.
constexpr std::size_t MIN_TOKEN_BYTES = 16;
// Before hex encoding: 32 bytes become 64 digits, and 65 bytes in the file with the line break.
constexpr std::size_t NEW_TOKEN_BYTES = 32;

// The options of serve.
struct ServeLine {
    // Declared first because members are initialised in order and the ones below register
    // themselves with it. They refer to options held through line, so they show their values once
    // line.Parse has run. A copied ServeLine would still refer to the original's options: pass it
    // by reference.
    CommandLine line{"serve"};
    const Option& store = line.Value("--store");
    const Option& listen = line.Value("--listen");
    const Option& token_file = line.Value("--token-file");
    const Option& make_token = line.Value("--make-token");
    const Option& allow_host = line.Repeated("--allow-host");
    const Option& trust_proxy = line.Repeated("--trust-proxy");
    // Unlike the references around them, level and threads are objects of their own that wrap an
    // option, reached as .option, and convert it with Read.
    const LevelOption level{line};
    const ThreadsOption threads{line};
    const Option& header_timeout = line.Value("--header-timeout");
    const Option& max_body = line.Value("--max-body");
    const Option& per_address = line.Value("--connections-per-address");
    const Option& tls_cert = line.Value("--tls-cert");
    const Option& tls_key = line.Value("--tls-key");
    const Option& audit_log = line.Value("--audit-log");
    const Option& audit_searches = line.Flag("--audit-searches");

    // Whether an option besides --make-token was given.
    bool Serving_Options() const {
        // The list is kept by hand: an option added to ServeLine must be added here too, or
        // --make-token would accept it and ignore it.
        for (const Option* o : {&store, &listen, &token_file, &allow_host, &trust_proxy, &level.option,
                                &threads.option, &header_timeout, &max_body, &per_address, &tls_cert, &tls_key,
                                &audit_log, &audit_searches})
            if (o->Given()) return true;
        return false;
    }
};

// A new token file: 32 random bytes hex-encoded and a line break, in a file
// created for it alone (never one that exists), readable by its owner only.
int Make_Token(const std::string& path) {
    unsigned char bytes[NEW_TOKEN_BYTES];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called
    // again for the remainder until the array is full.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure as well, so a call that makes no progress cannot keep the loop
        // turning.
        if (n <= 0) {
            Report_Error("serve", "cannot read random bytes for a token: %s", std::strerror(errno));
            return EXIT_BAD_INPUT;
        }
        got += std::size_t(n);
    }
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    // High half first: the byte 0xa7 becomes "a7".
    for (unsigned char b : bytes) {
        text += HEX[b >> 4];
        text += HEX[b & 15];
    }
    text += '\n';
    // O_EXCL makes the test for an existing name and the creation one step, and refuses a symbolic
    // link too. Mode 0600 is given here already, so the file is at no moment open to others; a
    // umask can only take bits away.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        Report_Error("serve", "%s: %s%s", path.c_str(), std::strerror(errno),
                     errno == EEXIST ? " (a token file is never overwritten: remove it, or give a new name)" : "");
        return EXIT_BAD_INPUT;
    }
    // The mode whatever the umask.
    bool written = fchmod(fd, 0600) == 0;
    // A write may take only part of the text, so done counts what has arrived. The loop is skipped
    // when fchmod failed, and ends at the first write that fails or takes nothing.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += std::size_t(n);
    }
    // Success is reported only after the data was flushed to the disk; after an earlier failure
    // the flush is skipped and errno stays that failure's.
    written = written && fsync(fd) == 0;
    // Taken before close, which may set errno itself, so an earlier failure is reported with its
    // own reason.
    const int saved = errno;
    // close stands on the left of && so that the descriptor is closed even when a step before it
    // failed.
    written = close(fd) == 0 && written;
    if (!written) {
        Report_Error("serve", "%s: cannot write the token: %s", path.c_str(), std::strerror(saved ? saved : errno));
        // The file was created by the open above, so no older token is lost. Left in place, it
        // would make a second try with the same name fail with EEXIST.
        unlink(path.c_str());
        return EXIT_BAD_INPUT;
    }
    // Names the file but not the token, which therefore stays out of terminals and captured logs.
    std::fprintf(stderr, "velquist serve: wrote a new token to %s (mode 0600): give it as --token-file %s\n",
                 path.c_str(), path.c_str());
    return EXIT_DONE;
}

// "HOST:PORT" or "[V6]:PORT".
bool Parse_Listen(const std::string& text, std::string* host, int* port) {
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:8080" close is 4, so the host is the three characters "::1", without
        // brackets, and the port begins at index 6.
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        // Exactly one colon is allowed outside brackets: in "::1:8080" nothing tells where the
        // address ends and the port begins.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    // Digits only and at most five of them, so std::stoi below sees no sign or blank and at most
    // 99999, and cannot throw.
    if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    *host = h;
    *port = std::stoi(p);
    // Five digits can still be too many: "70000" gets this far and is refused. Host and port are
    // already stored by then, so callers may use them only after true. Port 0 passes.
    return *port <= 65535;
}

// The token: the file's first line without its line break and trailing blanks.
bool Read_Token(const std::string& path, std::string* token) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Report_Error("serve", "%s: cannot read the token file", path.c_str());
        return false;
    }
    std::string line;
    // getline drops the line feed and the loop below a carriage return, so files with either line
    // ending give the same token. Leading blanks stay part of it. An empty file leaves line empty
    // and ends in the next message.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) {
        Report_Error("serve", "%s: the token file's first line is empty", path.c_str());
        return false;
    }
    // Measured after trimming, so trailing blanks cannot make up the length: 15 bytes are refused,
    // 16 pass.
    if (line.size() < MIN_TOKEN_BYTES) {
        Report_Error("serve",
                     "%s: the token has %zu bytes, too few to resist guessing: give at least %zu "
                     "(velquist serve --make-token FILE writes one of 64)",
                     path.c_str(), line.size(), MIN_TOKEN_BYTES);
        return false;
    }
    // Any permission bit for group or others brings the note: 0640 & 077 is 040, while 0600 gives
    // 0. It is only a note, and the token is still used; a failing stat is passed over.
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077))
        Report_Note("serve", "%s can be read by other users than its owner", path.c_str());
    *token = line;
    return true;
}


// --make-token F alone: the token written, nothing served.
int Run_Make_Token(const ServeLine& o) {
    // Checked before anything is written, so a line that mixes both uses leaves no token file
    // behind.
    if (o.Serving_Options() || !o.line.Positional().empty()) {
        Report_Error("serve", "--make-token F takes no other option or argument");
        return EXIT_USAGE;
    }
    // An option can be given with an empty value; caught here it is a usage error rather than a
    // failed open.
    if (o.make_token.value.empty()) {
        Report_Error("serve", "--make-token needs a file name");
        return EXIT_USAGE;
    }
    return Make_Token(o.make_token.value);
}

// The names of --allow-host and the addresses of --trust-proxy; false after saying which is wrong.
bool Read_Trusted_Names(const ServeLine& o, serve::ServeOptions& options) {
    // A copy, because the loop rewrites the names in place.
    options.allowed_hosts = o.allow_host.values;
    for (std::string& name : options.allowed_hosts) {
        // "[::1]" becomes "::1", the form Parse_Listen gives a host. "[]" is too short to be
        // stripped and fails the next test on its brackets.
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        // Is_Address is asked first because a colon belongs in an IPv6 address, while in a host
        // name it would start a port: "files.example:443" is refused.
        if (name.empty() || (!serve::Is_Address(name) && name.find_first_of(":/ []@") != std::string::npos)) {
            Report_Error("serve", "--allow-host %s: give a host name or an address, without a port", name.c_str());
            return false;
        }
    }
    // Addresses only, no host names. Brackets are not stripped as for --allow-host: the text goes
    // to Is_Address as typed.
    options.trusted_proxies = o.trust_proxy.values;
    for (const std::string& address : options.trusted_proxies)
        if (!serve::Is_Address(address)) {
            Report_Error("serve", "--trust-proxy %s: give the proxy's IP address", address.c_str());
            return false;
        }
    return true;
}

// The options of a server, checked; an exit code, EXIT_DONE when they hold.
int Read_Serve_Options(const ServeLine& o, serve::ServeOptions& options) {
    // These match the defaults in the help text. They are assigned to options below whether or not
    // the option was given, so changing the header_timeout or connections_per_address default in
    // ServeOptions alone has no effect here; max_body shares its constant.
    long long level = 3, threads = 0, header_timeout = 10, max_body = serve::MAX_BODY_BYTES, per_address = 32;
    if (!o.level.Read(&level) || !o.threads.Read(&threads) ||
        !Integer_Option(o.header_timeout, 1, 3600, &header_timeout, "serve") ||
        !Integer_Option(o.max_body, 1, 1LL << 30, &max_body, "serve") ||
        !Integer_Option(o.per_address, 0, 100000, &per_address, "serve"))
        return EXIT_USAGE;
    // Both or neither: one alone is an error instead of a silent fall back to plain HTTP.
    if (o.tls_cert.Given() != o.tls_key.Given()) {
        Report_Error("serve", "give --tls-cert FILE and --tls-key FILE together");
        return EXIT_USAGE;
    }
    if (!o.store.Given()) {
        Report_Error("serve", "give --store S (see velquist serve --help)");
        return EXIT_USAGE;
    }
    if (Unexpected_Argument(o.line) || !Read_Trusted_Names(o, options)) return EXIT_USAGE;
    options.store = o.store.value;
    options.level = uint32_t(level);
    options.threads = int32_t(threads);
    // The default goes through Parse_Listen like a typed address, so host and port are set in one
    // place.
    const std::string listen = o.listen.Given() ? o.listen.value : "127.0.0.1:8080";
    if (!Parse_Listen(listen, &options.host, &options.port)) {
        Report_Error("serve", "--listen %s: give HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080", listen.c_str());
        return EXIT_USAGE;
    }
    // The ranges checked above, up to 3600, 1 << 30 and 100000, fit the narrower types.
    options.header_timeout = int(header_timeout);
    options.max_body = std::size_t(max_body);
    options.connections_per_address = int(per_address);
    options.tls_certificate = o.tls_cert.value;
    options.tls_key = o.tls_key.value;
    // The audit trail's log file (every entry also kept in the store's table).
    options.audit_log = o.audit_log.value;
    options.audit_searches = o.audit_searches.Given();
    // An empty audit_log means no log to the server, so an empty name must be refused here or the
    // log asked for would be missing without a word.
    if (o.audit_log.Given() && options.audit_log.empty()) {
        Report_Error("serve", "--audit-log needs a file name");
        return EXIT_USAGE;
    }
    if (options.audit_searches && options.audit_log.empty()) {
        Report_Error("serve", "--audit-searches logs to the --audit-log FILE: give one");
        return EXIT_USAGE;
    }
    // Last, so mistakes in usage are reported before the token file is touched. Without
    // --token-file the token stays empty, which means none is asked for; Read_Token refuses an
    // empty one, so a given file cannot switch the check off.
    if (o.token_file.Given() && !Read_Token(o.token_file.value, &options.token)) return EXIT_BAD_INPUT;
    return EXIT_DONE;
}

}  // namespace

// The order matters: help is answered before parsing, so it works beside options that would be
// refused, and --make-token branches off before Read_Serve_Options, which insists on --store.
int Run_Serve(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    ServeLine o;
    if (!o.line.Parse(argc, argv)) return EXIT_USAGE;
    if (o.make_token.Given()) return Run_Make_Token(o);
    // The braces zero port, level and threads, which have no initialisers of their own.
    serve::ServeOptions options{};
    // Relies on EXIT_DONE being 0: any other code ends the command here.
    if (const int code = Read_Serve_Options(o, options)) return code;
    std::string error;
    // Blocks while the server runs. True means it was stopped by a signal; false brings the reason
    // in error, which is printed here.
    if (!serve::Serve(options, error)) {
        Report_Error("serve", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
