#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli/cli.h"

namespace velquist {
namespace cli {

bool Arguments::Has(const std::string& name) const {
    for (const auto& o : options)
        if (o.first == name) return true;
    return false;
}

std::string Arguments::Get(const std::string& name, const std::string& otherwise) const {
    std::string v = otherwise;
    for (const auto& o : options)
        if (o.first == name) v = o.second;   // the last one counts
    return v;
}

bool Parse_Arguments(int argc, char** argv, const std::vector<std::string>& values,
                     const std::vector<std::string>& flags, const char* command, Arguments& out) {
    auto known = [](const std::vector<std::string>& list, const std::string& name) {
        for (const std::string& n : list)
            if (n == name) return true;
        return false;
    };
    bool only_positional = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (only_positional || a.size() < 2 || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        std::string value;
        bool inline_value = false;
        const std::size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inline_value = true;
        }
        if (known(values, a)) {
            if (!inline_value) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "velquist %s: %s needs a value (see velquist %s --help)\n", command,
                                 a.c_str(), command);
                    return false;
                }
                value = argv[++i];
            }
            out.options.emplace_back(a, value);
        } else if (known(flags, a) && !inline_value) {
            out.options.emplace_back(a, "");
        } else {
            std::fprintf(stderr, "velquist %s: unknown option %s (see velquist %s --help)\n", command, a.c_str(),
                         command);
            return false;
        }
    }
    return true;
}

bool Wants_Help(int argc, char** argv, const char* help) {
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--")) break;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(help, stdout);
            return true;
        }
    }
    return false;
}

bool Integer_Option(const Arguments& args, const std::string& name, long long lo, long long hi,
                    long long* value, const char* command) {
    if (!args.Has(name)) return true;
    const std::string text = args.Get(name);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        std::fprintf(stderr, "velquist %s: %s must be an integer %lld..%lld, not \"%s\"\n", command, name.c_str(),
                     lo, hi, text.c_str());
        return false;
    }
    *value = v;
    return true;
}

bool Format_Option(const Arguments& args, InputFormat* format, const char* command) {
    *format = InputFormat::AUTO;
    if (!args.Has("--format")) return true;
    if (Parse_Input_Format(args.Get("--format"), format)) return true;
    std::fprintf(stderr, "velquist %s: --format must be iso, ansi, text, records or auto, not \"%s\"\n", command,
                 args.Get("--format").c_str());
    return false;
}

std::string Names_Path(const std::string& gallery) { return gallery + ".names"; }

// Names are one a line: a line break or other control character in one
// becomes '?'.
std::string Name_Line(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return s;
}

bool Load_Templates(const std::string& path, InputFormat format, Loaded& out) {
    out = Loaded{};
    std::vector<uint8_t> bytes;
    std::string error;
    if (!Read_Input_File(path, bytes, error)) {
        std::fprintf(stderr, "velquist: %s\n", error.c_str());
        return false;
    }
    if (format == InputFormat::AUTO) format = Detect_Input_Format(path, bytes.data(), bytes.size());
    Conversion c;
    if (!Convert_Bytes(bytes.data(), bytes.size(), format, path, c)) {
        std::fprintf(stderr, "velquist: %s\n", c.error.c_str());
        return false;
    }
    Print_Notes(c.notes);
    for (EnrolledTemplate& t : c.templates) {
        out.records.push_back(t.record);
        out.names.push_back(t.name);
    }
    // A gallery written by enroll or synth has its names beside it.
    std::ifstream names(Names_Path(path));
    if (format != InputFormat::RECORDS || !names) return true;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(names, line)) lines.push_back(line);
    if (lines.size() == out.records.size()) {
        out.names = lines;
    } else {
        std::fprintf(stderr, "velquist: %s: %zu names for %zu records; positions are shown instead\n",
                     Names_Path(path).c_str(), lines.size(), out.records.size());
    }
    return true;
}

bool Write_Text_File(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "velquist: %s: cannot create: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "velquist: %s: write failed: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool Write_Gallery(const std::string& path, const std::vector<TemplateRecord>& records,
                   const std::vector<std::string>& names) {
    // Written beside the target and renamed, so a failed run leaves no half gallery.
    const std::string temporary = path + ".partial";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "velquist: %s: cannot create: %s\n", temporary.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = records.empty() || std::fwrite(records.data(), RECORD_BYTES, records.size(), f) == records.size();
    ok = std::fclose(f) == 0 && ok;
    std::string list;
    for (const std::string& n : names) list += Name_Line(n) + "\n";
    ok = ok && Write_Text_File(Names_Path(path), list);
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "velquist: %s: write failed: %s\n", path.c_str(), std::strerror(errno));
        std::remove(temporary.c_str());
    }
    return ok;
}

Progress Start_Progress(const char* what, long long total) {
    return Progress{what, total, -1, total > 0 && isatty(STDERR_FILENO) == 1};
}

void Advance_Progress(Progress& p, long long done) {
    if (!p.active) return;
    const int permille = int(done * 1000 / p.total);
    if (permille == p.shown) return;
    p.shown = permille;
    constexpr int WIDTH = 40;
    char bar[WIDTH + 1];
    const int filled = permille * WIDTH / 1000;
    for (int i = 0; i < WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
    bar[WIDTH] = '\0';
    std::fprintf(stderr, "\r%s [%s] %lld/%lld", p.what, bar, done, p.total);
    std::fflush(stderr);
}

void Finish_Progress(Progress& p) {
    if (!p.active || p.shown < 0) return;
    Advance_Progress(p, p.total);
    std::fputc('\n', stderr);
}

void Interrupt_Progress(Progress& p) {
    if (!p.active || p.shown < 0) return;
    std::fputc('\n', stderr);
    p.shown = -1;
}

std::string Json_String(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

void Print_Notes(const std::vector<std::string>& notes) {
    for (const std::string& n : notes) std::fprintf(stderr, "velquist: note: %s\n", n.c_str());
}

}  // namespace cli
}  // namespace velquist
