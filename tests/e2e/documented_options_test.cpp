// The options the program lists in --help are the ones the manual, the Windows users' README
// and the bash completion know: each source is parsed for its options, and a source that
// lacks one that another has is named with what it lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/process.h"

namespace kedro::testing {
namespace {

using Options = std::set<std::string>;

// "--name", "-h" or "--" alone.
bool isOption(const std::string& word) {
    static const std::regex form("--?[a-z][a-z-]*|--");
    return std::regex_match(word, form);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The options written in `column`, a line's left part: split at blanks and commas.
void addOptionsOf(const std::string& column, Options& options) {
    std::string word;
    for (const char c : column + " ") {
        if (c == ' ' || c == ',') {
            if (isOption(word)) options.insert(word);
            word.clear();
        } else {
            word += c;
        }
    }
}

// A line's left column: up to the first run of two blanks that follows its text.
std::string leftColumn(const std::string& line) {
    const std::size_t from = line.find_first_not_of(' ');
    if (from == std::string::npos) return "";
    return line.substr(from, line.find("  ", from) - from);
}

// --help: the lines of its OPTIONS block that begin with a dash, up to its blank line; the
// lines between them go on with the text of the one above.
Options optionsOfHelp(const std::string& help) {
    Options options;
    bool inBlock = false;
    for (const std::string& line : linesOf(help)) {
        if (line.find("OPTIONS") != std::string::npos) {
            inBlock = true;
        } else if (inBlock && line.empty()) {
            break;
        } else if (inBlock && leftColumn(line).rfind('-', 0) == 0) {
            addOptionsOf(leftColumn(line), options);
        }
    }
    return options;
}

// mdoc macros are a capital and one or two small letters: Ar, Op, Fl, Ns, Ql ...
bool isMacro(const std::string& word) {
    return word.size() >= 2 && word.size() <= 3 && std::isupper(static_cast<unsigned char>(word[0])) &&
           std::all_of(word.begin() + 1, word.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
}

// The manual: every argument of an Fl macro, which mdoc shows with a dash before it.
Options optionsOfManual(const std::string& manual) {
    Options options;
    for (const std::string& line : linesOf(manual)) {
        if (line.rfind('.', 0) != 0) continue;
        std::istringstream words(line.substr(1));
        bool flag = false;
        for (std::string word; words >> word;) {
            if (word == "Fl") {
                flag = true;
            } else if (isMacro(word) || word.find_first_not_of(",|:;.()[]") == std::string::npos) {
                flag = false;
            } else if (flag) {
                std::string shown = "-";
                for (std::size_t i = 0; i < word.size(); ++i) {
                    if (word[i] == '\\' && i + 1 < word.size() && word[i + 1] == '-') continue;  // \- is a dash
                    shown += word[i];
                }
                options.insert(shown);
            }
        }
    }
    return options;
}

// The Windows README: the lines of its "Options" section that show a command, in its left
// column.
Options optionsOfWindowsReadme(const std::string& readme) {
    Options options;
    const std::vector<std::string> lines = linesOf(readme);
    bool inSection = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const bool heading = !lines[i].empty() && lines[i + 1].size() >= 3 &&
                             lines[i + 1].find_first_not_of("-\r") == std::string::npos;
        if (heading) {
            inSection = lines[i].rfind("Options", 0) == 0;
            continue;
        }
        if (inSection && lines[i].rfind("  kedro ", 0) == 0) addOptionsOf(leftColumn(lines[i]), options);
    }
    return options;
}

// The bash completion: the words it offers, its single-quoted lists made of options alone,
// read as bash reads quotes (an escaped quote and one inside double quotes open none) and
// comments left out.
Options optionsOfCompletion(const std::string& script) {
    Options options;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (c == '\\') {
            ++i;
        } else if (c == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(script[i - 1])))) {
            i = script.find('\n', i);
            if (i == std::string::npos) break;
        } else if (c == '"') {
            for (++i; i < script.size() && script[i] != '"'; ++i) {
                if (script[i] == '\\') ++i;
            }
        } else if (c == '\'') {
            const std::size_t close = script.find('\'', i + 1);
            if (close == std::string::npos) break;
            std::istringstream words(script.substr(i + 1, close - i - 1));
            Options listed;
            bool onlyOptions = true;
            for (std::string word; words >> word;) {
                onlyOptions = onlyOptions && isOption(word);
                listed.insert(word);
            }
            if (onlyOptions) options.insert(listed.begin(), listed.end());
            i = close;
        }
    }
    return options;
}

// "SOURCE lacks -a, -b" for each source that lacks what another has.
std::string whatEachLacks(const std::map<std::string, Options>& sources) {
    Options all;
    for (const auto& [name, options] : sources) all.insert(options.begin(), options.end());
    std::string lacks;
    for (const auto& [name, options] : sources) {
        std::string missing;
        for (const std::string& option : all) {
            if (!options.contains(option)) missing += (missing.empty() ? "" : ", ") + option;
        }
        if (!missing.empty()) lacks += name + " lacks " + missing + "\n";
    }
    return lacks;
}

TEST(DocumentedOptions, EachSourceParsesAsItIsWritten) {
    EXPECT_EQ(optionsOfHelp("\n  OPTIONS (first argument only):\n"
                            "          --help, -h        this text\n"
                            "          --info FILE...    what the records hold\n"
                            "          --info --json FILE...\n"
                            "                            the same -- as JSON\n"
                            "          --                paths follow\n\n"
                            "          --after           not in the block\n"),
              (Options{"--help", "-h", "--info", "--json", "--"}));
    EXPECT_EQ(optionsOfManual(".It Fl \\-yes , Fl \\-no\n"
                              ".Fl \\-image Ar image Fl \\-discard\\-journal\n"
                              ".Fl \\-help | Fl h | Fl \\-\n"
                              "Fl \\-not-a-macro-line\n"
                              ".Dl kedro \\-\\-check\n"),
              (Options{"--yes", "--no", "--image", "--discard-journal", "--help", "-h", "--"}));
    EXPECT_EQ(optionsOfWindowsReadme("Running it\n----------\n  kedro --before   not the options\n\n"
                                     "Options\n-------\n"
                                     "  kedro --yes ... , kedro --no ...      the answer\n"
                                     "  kedro -- LOADER SERVER                every argument after -- is a path (names beginning with -)\n"
                                     "  kedro --image IMAGE --discard-journal the journal\n"
                                     "                                        do --not count\n\n"
                                     "Disk images\n-----------\n  kedro --after    not either\n"),
              (Options{"--yes", "--no", "--", "--image", "--discard-journal"}));
    EXPECT_EQ(optionsOfCompletion("# kedro's completion\nprintf '%s' x\nlocal options='--help -h --'\n"
                                  "options+=' --yes'\ncase $1 in \\'*) echo \"${1#\\'}\" ;;\n"
                                  "compgen -W '--json' -- \"$cur\"\n"),
              (Options{"--help", "-h", "--", "--yes", "--json"}));
    EXPECT_EQ(whatEachLacks({{"a", {"--x", "-h"}}, {"b", {"--x"}}, {"c", {"--y"}}}),
              "a lacks --y\nb lacks --y, -h\nc lacks --x, -h\n");
}

TEST(DocumentedOptions, HelpTheManualTheWindowsReadmeAndTheCompletionNameTheSameOptions) {
    TempFolder folder;
    const ProcessResult help = runProcess(KEDRO_BINARY, {"--help"}, folder.path);
    ASSERT_EQ(help.status, 0);
    const std::map<std::string, Options> sources = {
        {"kedro --help", optionsOfHelp(help.output)},
        {"doc/kedro.1", optionsOfManual(fileText(KEDRO_SOURCE_DIR "/doc/kedro.1"))},
        {"packaging/README-windows.txt", optionsOfWindowsReadme(fileText(KEDRO_SOURCE_DIR "/packaging/README-windows.txt"))},
        {"packaging/kedro.bash-completion", optionsOfCompletion(fileText(KEDRO_SOURCE_DIR "/packaging/kedro.bash-completion"))},
    };
    EXPECT_GE(sources.at("kedro --help").size(), 10u) << "--help's options were not found:\n" << help.output;
    EXPECT_EQ(whatEachLacks(sources), "");
}

}  // namespace
}  // namespace kedro::testing
