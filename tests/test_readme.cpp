// Every example of README.md exits 0 as printed. The examples are taken from the README
// itself, so that one edited later is tested as it then stands: each indented code block
// (four columns past the text it stands in, after a blank line) or fenced one whose first
// word is a command (guest-driver, cmake, ctest, or a path from the checkout such as
// ./scripts/main.sh); the other blocks show output. Each block runs whole, as a bash
// script that stops at its first failure, as a guest (its own session and PID, mount and
// IPC namespaces, killed whole when done), in a scratch directory that is a fresh clone as
// the README has it: the checkout's files (linked), the built tree as build/release, and
// the built driver on PATH. The examples that write files write them there; nothing may be
// left in the temporary directory.
//
// Where an example cannot run here as printed, the tables below say why: those run with a
// stated substitution, and those not run at all. An entry that no longer matches an
// example is stale, and fails. An example of scripts/main.sh is given the built driver
// (it then builds nothing) and skips where no criu can be found, which it would build.
// One that exits 77 (criu cannot be used here) skips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "criu.hpp"
#include "driver_test.hpp"
#include "guest.hpp"
#include "platform_check.hpp"

namespace {

using namespace suite;
using namespace suite::test;
namespace fs = std::filesystem;

const fs::path checkout = SUITE_SOURCE_DIR;
const fs::path buildTree = SUITE_BUILD_DIR;

// An example: a block of the README, where it starts, and its text as a shell reads it.
struct Example {
  int line = 0;
  std::string text;
  std::string name;  // of its test case, from its first command
};

void PrintTo(const Example& e, std::ostream* out) { *out << "README.md:" << e.line; }

// Examples run with a change: the text they hold, what takes its place, and why.
struct Substitution {
  std::string from;
  std::string to;
  std::string why;
};

const std::vector<Substitution> substitutions = {
    {"guest-driver run --all --soak 10 ", "guest-driver run --all --soak 0.5 ",
     "a soak of 10 minutes a guest runs for half a minute here, as the test command's soak does"},
};

// Examples not run here, by their first line, and why.
struct NotRun {
  std::string firstLine;
  std::string why;
};

const std::vector<NotRun> notRun = {
    {"./scripts/test.sh", "it is the whole test command, which runs this test among the others"},
    {"cmake --preset release && cmake --build --preset release",
     "it configures and builds the tree this test was built in, and runs the whole test command"},
    {"./bench/run.sh            # a few minutes; needs root, like the tests",
     "benchmarks measure for minutes, and are no test (docs/benchmarks.md)"},
};

// Everything else the examples are given: the built driver for scripts/main.sh, which
// then builds and installs nothing, as its tests run it (the tree is built already).
const char* const mainScriptDriver = "SUITE_DRIVER";
// Where no criu can be found, scripts/main.sh would build one (a minute and more, from
// the network), which no test does: its examples need a criu here.
const std::string mainScript = "scripts/main.sh";

std::vector<std::string> readmeLines() {
  std::vector<std::string> lines;
  std::istringstream in(readFile(checkout / "README.md"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t indentOf(const std::string& line) {
  auto at = line.find_first_not_of(' ');
  return at == std::string::npos ? line.size() : at;
}

bool blank(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; }

// Where the text of a line begins: past a list item's marker ("- ", "1. ").
std::size_t contentIndent(const std::string& line) {
  static const std::regex item(R"(^( *)([-*+]|[0-9]+\.) +)");
  std::smatch match;
  return std::regex_search(line, match, item) ? match.length(0) : indentOf(line);
}

// The first word of a command, past any NAME=value words before it.
std::string commandWord(const std::string& text) {
  std::istringstream words(text);
  static const std::regex assignment(R"([A-Za-z_][A-Za-z0-9_]*=.*)");
  for (std::string word; words >> word;) {
    if (!std::regex_match(word, assignment)) return word;
  }
  return "";
}

bool isCommand(const std::string& text) {
  std::string word = commandWord(text);
  return word == "guest-driver" || word == "cmake" || word == "ctest" || word.starts_with("./") ||
         word.find("/bin/guest-driver") != std::string::npos;
}

// A test name from the words of a command: letters and digits, the rest '_'.
std::string nameOf(const std::string& command) {
  std::string name;
  for (char c : command.substr(0, command.find('#'))) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (plain) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.substr(0, 80);
}

std::string firstLineOf(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A block of lines: its text, where it starts (from 1) and the last line it holds.
struct Block {
  std::string text;
  std::size_t line = 0;
  std::size_t last = 0;
};

bool fence(const std::string& line) { return line.substr(indentOf(line)).starts_with("```"); }

// The fenced block that opens at lines[at]: the lines up to the closing fence.
Block fencedBlock(const std::vector<std::string>& lines, std::size_t at) {
  Block block{.line = at + 2};
  const std::size_t indent = indentOf(lines[at]);
  std::size_t i = at + 1;
  for (; i < lines.size() && !fence(lines[i]); ++i)
    block.text += lines[i].substr(std::min(indentOf(lines[i]), indent)) + "\n";
  block.last = i;
  return block;
}

// The indented block that starts at lines[at]: it and the lines after it indented as far,
// blank lines within, that indentation taken off.
Block indentedBlock(const std::vector<std::string>& lines, std::size_t at) {
  Block block{.line = at + 1, .last = at};
  const std::size_t indent = indentOf(lines[at]);
  for (std::size_t i = at; i < lines.size() && (blank(lines[i]) || indentOf(lines[i]) >= indent); ++i) {
    if (!blank(lines[i])) block.last = i;
  }
  for (std::size_t i = at; i <= block.last; ++i)
    block.text += (blank(lines[i]) ? "" : lines[i].substr(indent)) + "\n";
  return block;
}

// Every block of the README, in order: a fenced one, or an indented one, which starts
// after a blank line four columns past the text it stands in (a list item's text starts
// past its marker).
std::vector<Block> readmeBlocks() {
  const auto lines = readmeLines();
  std::vector<Block> blocks;
  std::size_t textIndent = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (fence(lines[i])) {
      blocks.push_back(fencedBlock(lines, i));
    } else if (blank(lines[i])) {
      continue;
    } else if ((i == 0 || blank(lines[i - 1])) && indentOf(lines[i]) >= textIndent + 4) {
      blocks.push_back(indentedBlock(lines, i));
    } else {
      textIndent = contentIndent(lines[i]);
      continue;
    }
    i = blocks.back().last;
  }
  return blocks;
}

// The blocks of the README that are examples, each with a name of its own.
std::vector<Example> readmeExamples() {
  std::vector<Example> examples;
  for (const auto& block : readmeBlocks()) {
    if (!isCommand(block.text)) continue;
    const std::string name = nameOf(firstLineOf(block.text));
    std::string unique = name;
    for (int n = 2;
         std::any_of(examples.begin(), examples.end(), [&](const Example& e) { return e.name == unique; });
         ++n)
      unique = name + "_" + std::to_string(n);
    examples.push_back({static_cast<int>(block.line), block.text, unique});
  }
  return examples;
}

const NotRun* notRunOf(const Example& e) {
  for (const auto& entry : notRun) {
    if (firstLineOf(e.text) == entry.firstLine) return &entry;
  }
  return nullptr;
}

// The example as it runs here, and the substitutions made in it.
std::string asRunHere(const Example& e, std::vector<std::string>& made) {
  std::string text = e.text;
  for (const auto& s : substitutions) {
    if (text.find(s.from) == std::string::npos) continue;
    text = replaceAll(text, s.from, s.to);
    made.push_back(s.why);
  }
  return text;
}

// A fresh clone, built: the checkout's files linked into `dir`, the built tree as
// build/release.
void makeClone(const fs::path& dir) {
  fs::create_directories(dir / "build");
  for (const auto& entry : fs::directory_iterator(checkout)) {
    const auto name = entry.path().filename();
    if (name == "build" || name == ".git") continue;
    fs::create_directory_symlink(entry.path(), dir / name);
  }
  fs::create_directory_symlink(buildTree, dir / "build" / "release");
}

class ReadmeExample : public DriverTestWithParam<Example> {};

TEST_P(ReadmeExample, ExitsZeroAsPrinted) {
  SKIP_WITHOUT_DRIVER();
  const Example& example = GetParam();
  if (const NotRun* entry = notRunOf(example)) GTEST_SKIP() << "not run here: " << entry->why;
  std::string why;
  if (example.text.find(mainScript) != std::string::npos && !Criu::find(&why))
    GTEST_SKIP() << mainScript << " would build a criu here: " << why;
  std::vector<std::string> made;
  const std::string text = asRunHere(example, made);
  for (const auto& why : made) std::printf("run with a change: %s\n", why.c_str());

  Scratch scratch("readme-test");
  const fs::path clone = scratch.path / "clone";
  const fs::path tmp = scratch.path / "tmp";
  makeClone(clone);
  fs::create_directory(tmp);
  const char* inherited = std::getenv("PATH");
  const std::string path =
      fs::path(DRIVER_BINARY).parent_path().string() + ":" + (inherited ? inherited : "/usr/bin:/bin");
  Guest& run = watch(Guest::start("/bin/bash", {.args = {"-e", "-x", "-c", text},
                                                .env = {{"PATH", path},
                                                        {"TMPDIR", tmp.string()},
                                                        {mainScriptDriver, DRIVER_BINARY},
                                                        {"SUITE_GUEST_DIR", std::nullopt},
                                                        {"SUITE_HELPER_DIR", std::nullopt}},
                                                .errors = Errors::SameAsOutput,
                                                .privateIpc = true,
                                                .ownProc = true,
                                                .workdir = clone}));
  auto done = finishDriver(run, platformCheck().criuDeadline(600s));
  run.kill();
  ASSERT_TRUE(done.status) << "the example did not end in time";
  if (*done.status == ExitStatus::exitedWith(77)) GTEST_SKIP() << "criu cannot be used here: " << done.output;
  EXPECT_EQ(done.status->describe(), ExitStatus::exitedWith(0).describe());
  EXPECT_TRUE(leftIn(tmp).empty()) << "the example left something in the temporary directory";
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, testing::ValuesIn(readmeExamples()),
                         [](const testing::TestParamInfo<Example>& info) { return info.param.name; });

// The tables name examples the README still has.
TEST(ReadmeExamples, TheExceptionsAreOfExamplesStillThere) {
  const auto examples = readmeExamples();
  ASSERT_FALSE(examples.empty()) << "no example found in README.md";
  for (const auto& entry : notRun) {
    EXPECT_TRUE(std::any_of(examples.begin(), examples.end(),
                            [&](const Example& e) { return notRunOf(e) == &entry; }))
        << "no example of README.md starts with \"" << entry.firstLine << "\" any more";
  }
  for (const auto& s : substitutions) {
    EXPECT_TRUE(std::any_of(examples.begin(), examples.end(),
                            [&](const Example& e) { return e.text.find(s.from) != std::string::npos; }))
        << "no example of README.md holds \"" << s.from << "\" any more";
  }
}

// The README's steps for adding a checkpointer are as many as the adapters' registry says
// it touches, and each file it names but the adapter's own is there.
TEST(ReadmeExamples, AddingACheckpointerListsTheFilesTheRegistryCounts) {
  const std::string registry = readFile(checkout / "tools/driver/adapters.hpp");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(registry, said, std::regex(R"(touches (\d+) files)")))
      << "adapters.hpp says no longer how many files adding an adapter touches";
  const std::string readme = readFile(checkout / "README.md");
  const auto start = readme.find("\n## Adding a checkpointer\n");
  ASSERT_NE(start, std::string::npos) << "README.md has no section Adding a checkpointer";
  const std::string section = readme.substr(start + 1, readme.find("\n## ", start + 1) - start - 1);
  const std::regex step(R"((?:^|\n)\d+\. `([^`]+)`)");
  std::size_t steps = 0;
  for (auto it = std::sregex_iterator(section.begin(), section.end(), step); it != std::sregex_iterator();
       ++it) {
    ++steps;
    const std::string file = (*it)[1];
    if (file.find("NAME") == std::string::npos) {
      EXPECT_TRUE(fs::exists(checkout / file)) << file;
    }
  }
  EXPECT_EQ(std::to_string(steps), said[1].str()) << section;
}

}  // namespace
