/*
 * Reads a command's arguments into option texts and positional arguments, with CLI11 as the parser
 * behind the program's own rules and messages. A command declares its options first and keeps the
 * references it gets back; Parse then passes argv through Rewrite, hands the result to CLI11 and
 * fills in those same Option objects. Each declaration adds one entry to options_ and one to
 * declared_, and Parse pairs the two by index. The numeric checkers work on the stored texts, so
 * they belong after a successful Parse.
 */
#include "cli/arguments.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/output.h"

namespace velquist {
namespace cli {
namespace {

// The name an option is known by in messages: the first of its names.
std::string First_Name(const std::string& names) { return names.substr(0, names.find(',')); }

// "--name=value" as name and value; false for any other argument.
bool Split_Inline(const std::string& a, std::string* name, std::string* value) {
    // Cuts at the first '=', so "--a=b=c" gives "--a" and "b=c". On false both outputs keep what
    // they held, which Parse relies on.
    const std::size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) return false;
    *name = a.substr(0, eq);
    *value = a.substr(eq + 1);
    return true;
}

}  // namespace

// Keeps the pointer, not a copy of the text, so command must outlive this object, as a string
// literal does.
CommandLine::CommandLine(const char* command) : command_(command), app_(new CLI::App(command)) {
    app_->set_help_flag();   // the command's own help: Wants_Help
    // Set before any option is added: CLI11 copies these defaults into an option at the moment it
    // is created.
    app_->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);   // the last one counts
    app_->add_option("arguments", positional_);
}

// Defined here, where CLI::App is complete; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
CommandLine::~CommandLine() = default;

const Option& CommandLine::Value(const std::string& names) {
    // Stored before it is bound, because CLI11 writes the parsed text straight into this element.
    options_.push_back(Option{First_Name(names), "", false, {}});
    declared_.push_back(app_->add_option(names, options_.back().value));
    return options_.back();
}

const Option& CommandLine::Repeated(const std::string& names) {
    options_.push_back(Option{First_Name(names), "", false, {}});
    declared_.push_back(
        app_->add_option(names, options_.back().values)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll));
    return options_.back();
}

const Option& CommandLine::Flag(const std::string& names) {
    options_.push_back(Option{First_Name(names), "", false, {}});
    // Nothing is bound to a flag; Parse learns from its count alone that it was given.
    declared_.push_back(app_->add_flag(names));
    return options_.back();
}

const Option& CommandLine::Optional_Value(const std::string& names, const std::vector<std::string>& words) {
    const Option& o = Value(names);
    // Enters the words once per name. For "-g,--groups" the first comma is at 2, the next search
    // yields the length, 11, and at becomes 12, which ends the loop.
    for (std::size_t at = 0; at <= names.size();) {
        const std::size_t comma = std::min(names.find(',', at), names.size());
        optional_.emplace_back(names.substr(at, comma - at), words);
        at = comma + 1;
    }
    return o;
}

bool CommandLine::Is_Flag(const std::string& name) const {
    // A name that was not declared gives null, and so is neither a flag here nor a value option in
    // Is_Value.
    const CLI::Option* o = app_->get_option_no_throw(name);
    return o && o->get_expected_min() == 0;
}

const std::vector<std::string>* CommandLine::Words_Of(const std::string& name) const {
    for (const auto& o : optional_)
        if (o.first == name) return &o.second;
    return nullptr;
}

bool CommandLine::Is_Value(const std::string& name) const {
    const CLI::Option* o = app_->get_option_no_throw(name);
    return o && o->get_expected_min() > 0;
}

bool CommandLine::Rewrite(int argc, char** argv, std::vector<std::string>& args) const {
    // What CLI11 reads otherwise: "--flag=x" is here no option, "--name=" an
    // empty value (not one still to come), and a short option only itself
    // ("-oFILE", "-o=F" and "-1" are options not declared, not a value
    // joined to -o or a positional number). A value option's own value is
    // left as it is.
    bool only_positional = false, value_next = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        std::string name, value;
        // Tested first, so a "--" standing where a value is due passes as that value and does not
        // start the positional part.
        if (value_next || only_positional) {
            value_next = false;
        } else if (a == "--") {
            only_positional = true;
        } else if (Split_Inline(a, &name, &value)) {
            if (Is_Flag(name)) {
                Report_Error(command_, "unknown option %s (see velquist %s --help)", name.c_str(), command_);
                return false;
            }
            // "--output=" becomes the two arguments "--output" and "". With text after the '=' the
            // argument goes on whole, to the push at the end of the loop.
            if (value.empty() && Is_Value(name)) {
                args.push_back(name);
                args.push_back("");
                continue;
            }
        } else if (const std::vector<std::string>* words = Words_Of(a)) {
            // Its value: the next argument when that is one of its words, else "".
            args.push_back(a);
            // With the word "names" declared, "--groups names" consumes both arguments, while
            // "--groups x" becomes "--groups", "" and "x", leaving x to be read on its own.
            if (i + 1 < argc && std::find(words->begin(), words->end(), argv[i + 1]) != words->end())
                args.push_back(argv[++i]);
            else
                args.push_back("");
            continue;
        } else if (Is_Value(a)) {
            // Must come after the Words_Of branch: an option with an optional value is also a
            // value option, and would otherwise swallow whatever follows it.
            value_next = true;
        } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && !app_->get_option_no_throw(a)) {
            Report_Error(command_, "unknown option %s (see velquist %s --help)", a.c_str(), command_);
            return false;
        }
        // An undeclared "--x" also gets this far; CLI11 rejects it and Parse words the message.
        args.push_back(a);
    }
    return true;
}

bool CommandLine::Parse(int argc, char** argv) {
    std::vector<std::string> args;
    if (!Rewrite(argc, argv, args)) return false;
    std::reverse(args.begin(), args.end());   // CLI11 takes them from the back
    try {
        // The two specific handlers come before ParseError, their base class, which would
        // otherwise catch their exceptions first.
        app_->parse(args);
    } catch (const CLI::ExtrasError&) {
        // The arguments are all positional but for options not declared.
        const std::vector<std::string> left = app_->remaining();
        const std::string given = left.empty() ? std::string("?") : left[0];
        std::string first = given, value;
        // The result can be ignored: "--x=5" is reported as "--x", and without an '=' first still
        // holds the whole argument.
        Split_Inline(given, &first, &value);
        Report_Error(command_, "unknown option %s (see velquist %s --help)", first.c_str(), command_);
        return false;
    } catch (const CLI::ArgumentMismatch& e) {
        // A value option as the last argument: every other takes the next one.
        const std::string last = argc > 0 ? argv[argc - 1] : "";
        if (Is_Value(last))
            Report_Error(command_, "%s needs a value (see velquist %s --help)", last.c_str(), command_);
        else
            Report_Error(command_, "%s (see velquist %s --help)", e.what(), command_);
        return false;
    } catch (const CLI::ParseError& e) {
        Report_Error(command_, "%s (see velquist %s --help)", e.what(), command_);
        return false;
    }
    for (std::size_t k = 0; k < options_.size(); ++k) {
        // Taken from the count, not the text, so that "--name=" counts as given although its value
        // is empty.
        options_[k].given = declared_[k]->count() > 0;
        if (!options_[k].values.empty()) options_[k].value = options_[k].values.back();
    }
    return true;
}

bool Wants_Help(int argc, char** argv, const char* help) {
    // Looks at the raw arguments, so a "--help" standing where an option's value would be asks for
    // help too.
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--")) break;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(help, stdout);
            return true;
        }
    }
    return false;
}

bool Integer_Option(const Option& option, long long lo, long long hi, long long* value, const char* command) {
    if (!option.Given()) return true;
    const std::string& text = option.value;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // reject a good number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The empty text needs its own test, since there end already points at the final '\0'. "7x"
    // stops at the x and is refused.
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        Report_Error(command, "%s must be an integer %lld..%lld, not \"%s\"", option.name.c_str(), lo, hi,
                     text.c_str());
        return false;
    }
    *value = v;
    return true;
}

bool Seconds_Option(const Option& option, double lo, double hi, double* seconds, const char* command) {
    if (!option.Given()) return true;
    const std::string& text = option.value;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused: every comparison
    // with it is false.
    if (text.empty() || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) {
        Report_Error(command, "%s must be a number of seconds %g..%g, not \"%s\"", option.name.c_str(), lo, hi,
                     text.c_str());
        return false;
    }
    *seconds = v;
    return true;
}

bool Unexpected_Argument(const CommandLine& line) {
    if (line.Positional().empty()) return false;
    Report_Error(line.Command(), "unexpected argument \"%s\"", line.Positional()[0].c_str());
    return true;
}

}  // namespace cli
}  // namespace velquist
