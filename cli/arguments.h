// A command's command line, read by CLI11: the options a command declares,
// each held as the text given (the last one when given more than once), and
// its other arguments in order. The command checks the values afterwards,
// in its own order, by the rules of options.h for the options several
// commands take and by its own for the rest; every error says what the program
// always said: "unknown option --x (see velquist CMD --help)", "--x needs a
// value (...)", "--x must be an integer LO..HI, not "V"". A value option
// takes the next argument whatever it is ("--name -x"), or its own after '='
// ("--name=", an empty one); "--" makes every later argument a positional
// one. The help is the command's own text (Wants_Help, before any parsing).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace velquist {
namespace cli {

// One option of a command line: whether it was given, and its last value.
struct Option {
    std::string name;    // as declared: "--probe", or "-o" of "-o,--output"
    std::string value;   // the last value given; "" for a flag
    bool given = false;
    std::vector<std::string> values;   // of a repeatable option: every value given, in order
    bool Given() const { return given; }
};

class CommandLine {
public:
    explicit CommandLine(const char* command);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // An option that takes a value, by its names: "--probe", "-o,--output".
    const Option& Value(const std::string& names);
    // An option that takes a value and may be given more than once
    // ("--allow-host a --allow-host b"): values holds them all.
    const Option& Repeated(const std::string& names);
    // An option without one.
    const Option& Flag(const std::string& names);
    // An option whose value may be left out: it takes the next argument as
    // its value only when that is one of words ("--groups names"), or its
    // own after '=' ("--groups=names"); alone its value is "".
    const Option& Optional_Value(const std::string& names, const std::vector<std::string>& words);

    // Reads the arguments; false after saying what is wrong (the command then
    // exits with EXIT_USAGE).
    bool Parse(int argc, char** argv);

    const std::vector<std::string>& Positional() const { return positional_; }
    const char* Command() const { return command_; }

private:
    bool Is_Flag(const std::string& name) const;
    bool Is_Value(const std::string& name) const;
    const std::vector<std::string>* Words_Of(const std::string& name) const;
    // The arguments in the form CLI11 reads as this program always read
    // them; false after saying which option is not declared.
    bool Rewrite(int argc, char** argv, std::vector<std::string>& out) const;

    const char* command_;
    std::unique_ptr<CLI::App> app_;
    std::deque<Option> options_;   // stable addresses for the references handed out
    std::vector<CLI::Option*> declared_;   // options_[k]'s
    std::vector<std::pair<std::string, std::vector<std::string>>> optional_;   // names and their words
    std::vector<std::string> positional_;
};

// True (after printing help on stdout) when the arguments ask for help:
// --help or -h anywhere before a "--", whatever else they hold.
bool Wants_Help(int argc, char** argv, const char* help);

// An integer option within lo..hi, left as it is when not given; false with
// a message when it is not one.
bool Integer_Option(const Option& option, long long lo, long long hi, long long* value, const char* command);

// A number of seconds (a decimal fraction allowed) within lo..hi.
bool Seconds_Option(const Option& option, double lo, double hi, double* seconds, const char* command);

// True, after saying so, when a command that takes options only was given a
// positional argument.
bool Unexpected_Argument(const CommandLine& line);


}  // namespace cli
}  // namespace velquist
