// velquist serve: a store behind an HTTP API and a web page.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cli/cli.h"
#include "cli/serve/server.h"

namespace velquist {
namespace cli {
namespace {

const char HELP[] =
    "usage: velquist serve --store S [--listen 127.0.0.1:8080] [--token-file F]\n"
    "                      [--level N] [--threads N] [--header-timeout S]\n"
    "                      [--max-body BYTES] [--connections-per-address N]\n"
    "                      [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "Keeps every shard of the store S prepared in memory and answers over HTTP:\n"
    "searches (the same matches as velquist search --store), enrolments that\n"
    "add a record unless it is a duplicate (the search and the add one write\n"
    "transaction of the store), the records, health and metrics, and a web page\n"
    "at /. The server's own adds and removals change the prepared shards; a\n"
    "change another process made (the store's generation) is loaded before the\n"
    "next answer. README.md lists the routes with curl examples.\n"
    "\n"
    "  --listen HOST:PORT  the address to listen on (default 127.0.0.1:8080;\n"
    "                      [::1]:PORT for IPv6; port 0 takes a free port). Beyond\n"
    "                      loopback it says so, and writes need --token-file\n"
    "  --token-file F      every request but /healthz and the page needs\n"
    "                      'Authorization: Bearer TOKEN', TOKEN the first line of F\n"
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
    "\n"
    "Prints 'velquist serve: listening on http://HOST:PORT/' (https:// with TLS)\n"
    "on stdout once it accepts connections. docs/serve-security.md says what\n"
    "the connections' limits defend and what they leave to a reverse proxy.\n"
    "SIGTERM or SIGINT finishes the requests in flight and closes the store; an\n"
    "add answered 201 is committed, whatever happens next.\n"
    "exit: 0 stopped by a signal; 1 the store cannot be opened, the address\n"
    "      bound (in use: 'the address is in use'), or a bad token file,\n"
    "      certificate or key; 2 usage\n";

// "HOST:PORT" or "[V6]:PORT".
bool Parse_Listen(const std::string& text, std::string* host, int* port) {
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    *host = h;
    *port = std::stoi(p);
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
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) {
        Report_Error("serve", "%s: the token file's first line is empty", path.c_str());
        return false;
    }
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077))
        std::fprintf(stderr, "velquist serve: note: %s can be read by other users than its owner\n", path.c_str());
    *token = line;
    return true;
}

}  // namespace

int Run_Serve(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv,
                         {"--store", "--listen", "--token-file", "--level", "--threads", "--header-timeout",
                          "--max-body", "--connections-per-address", "--tls-cert", "--tls-key"},
                         {}, "serve", args))
        return EXIT_USAGE;
    long long level = 3, threads = 0, header_timeout = 10, max_body = serve::MAX_BODY_BYTES, per_address = 32;
    if (!Integer_Option(args, "--level", 0, 7, &level, "serve") ||
        !Integer_Option(args, "--threads", 0, 64, &threads, "serve") ||
        !Integer_Option(args, "--header-timeout", 1, 3600, &header_timeout, "serve") ||
        !Integer_Option(args, "--max-body", 1, 1LL << 30, &max_body, "serve") ||
        !Integer_Option(args, "--connections-per-address", 0, 100000, &per_address, "serve"))
        return EXIT_USAGE;
    if (args.Has("--tls-cert") != args.Has("--tls-key")) {
        Report_Error("serve", "give --tls-cert FILE and --tls-key FILE together");
        return EXIT_USAGE;
    }
    if (!args.Has("--store")) {
        Report_Error("serve", "give --store S (see velquist serve --help)");
        return EXIT_USAGE;
    }
    if (Unexpected_Argument(args, "serve")) return EXIT_USAGE;
    serve::ServeOptions options{};
    options.store = args.Get("--store");
    options.level = uint32_t(level);
    options.threads = int32_t(threads);
    const std::string listen = args.Get("--listen", "127.0.0.1:8080");
    if (!Parse_Listen(listen, &options.host, &options.port)) {
        Report_Error("serve", "--listen %s: give HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080", listen.c_str());
        return EXIT_USAGE;
    }
    options.header_timeout = int(header_timeout);
    options.max_body = std::size_t(max_body);
    options.connections_per_address = int(per_address);
    options.tls_certificate = args.Get("--tls-cert", "");
    options.tls_key = args.Get("--tls-key", "");
    if (args.Has("--token-file") && !Read_Token(args.Get("--token-file"), &options.token)) return EXIT_BAD_INPUT;
    std::string error;
    if (!serve::Serve(options, error)) {
        Report_Error("serve", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
