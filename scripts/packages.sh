# The Debian packages the project needs, by what needs them, and the one way
# they are installed. Sourced by scripts/demo.sh, scripts/test.sh and .ci/run;
# the README's commands are those scripts.

# The libraries and the program: scripts/demo.sh.
VELQUIST_PROGRAM_PACKAGES=(cmake g++ make pkgconf libsqlite3-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev
    libssl-dev)
# The tests and the benchmarks, besides the above: scripts/test.sh. Dask's
# distributed is for /usr/bin/python3 (the cluster's dedupe); pip builds the
# binding's wheel; rsvg-convert turns the SVG pictures into PNG; strace
# kills a store's creation at each of its system calls; openssl makes the
# certificate the server's TLS is tested with.
VELQUIST_TEST_PACKAGES=(libgtest-dev libbenchmark-dev python3 python3-pip python3-distributed librsvg2-bin strace
    openssl)
# The browser tests (headless Chromium driven by Selenium): scripts/test.sh.
VELQUIST_BROWSER_TEST_PACKAGES=(chromium chromium-driver python3-selenium)
# CI alone, besides all the above: the sanitizer and fuzzing builds (clang and
# its runtimes), the Windows DLL's cross-build and its run under Wine (i386).
VELQUIST_CI_PACKAGES=(clang libclang-rt-14-dev binutils g++-mingw-w64-i686 wine wine32:i386)

# velquist_missing_packages PACKAGE...: prints those of PACKAGE that are not
# installed, one a line.
velquist_missing_packages() {
    local p
    for p in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || echo "$p"
    done
}

# velquist_install_packages WHO PACKAGE...: installs those of PACKAGE that are
# missing, as root or through sudo when sudo needs no password; otherwise
# prints the apt-get line to run and returns 1. With nothing missing it does
# nothing (no apt-get update either). WHO names the caller in what it prints.
velquist_install_packages() {
    local who="$1" missing as_root
    shift
    if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        echo "$who: not a Debian system: make sure these (Debian's names) are installed: $*" >&2
        return 0
    fi
    missing=$(velquist_missing_packages "$@" | tr '\n' ' ')
    missing="${missing% }"
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" -eq 0 ]; then
        as_root=()
    elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        as_root=(sudo -n)
    else
        echo "$who: missing Debian packages: $missing" >&2
        echo "$who: install them as root, then run $who again:" >&2
        echo "    apt-get update && apt-get install -y $missing" >&2
        return 1
    fi
    echo "$who: installing $missing"
    # shellcheck disable=SC2086  # the names are words
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null ||
        { echo "$who: apt-get could not install: $missing" >&2; return 1; }
}
