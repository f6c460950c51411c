// The catalog against the build and the sources: every deliverable the build makes is run
// by some guest of the catalog, as its program or as a library it needs, so that a guest
// added to the build cannot be left out of the driver; every program and library the
// catalog names is one the build makes, a deliverable or, for a hosted library, a helper;
// every guest's entry is found in the judge.cpp of its folder, and every folder under
// guests/ is a guest of the catalog; and every state a guest lists is one a checkpoint can
// be aimed at.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "judges/catalog.hpp"

namespace {

using namespace suite::judges;

// The names in a list of one name a line.
std::set<std::string> namesIn(const std::string& path) {
  std::set<std::string> names;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

// The deliverables as the catalog names them: programs by name, libraries by file name.
std::set<std::string> deliverables() {
  std::set<std::string> files;
  for (const auto& name : namesIn(SUITE_DELIVERABLES_FILE))
    files.insert(name.starts_with("lib") ? name + ".so" : name);
  return files;
}

bool runs(const GuestEntry& entry, const std::string& deliverable) {
  if (!entry.helper && entry.program == deliverable) return true;
  return std::find(entry.needs.begin(), entry.needs.end(), deliverable) != entry.needs.end();
}

TEST(CatalogAndBuild, EveryDeliverableIsRunByAGuest) {
  const std::set<std::string> built = deliverables();
  ASSERT_FALSE(built.empty()) << "no deliverables listed in " << SUITE_DELIVERABLES_FILE;
  for (const auto& deliverable : built) {
    bool run = std::any_of(catalog().begin(), catalog().end(),
                           [&](const GuestEntry& entry) { return runs(entry, deliverable); });
    EXPECT_TRUE(run) << deliverable
                     << " is built but no guest of the catalog runs it: give it an entry in "
                        "guests/NAME/judge.cpp and list it in guests/guests.def";
  }
}

TEST(CatalogAndBuild, EveryGuestRunsWhatTheBuildMakes) {
  const std::set<std::string> built = deliverables();
  const std::set<std::string> helpers = namesIn(SUITE_HELPERS_FILE);
  ASSERT_FALSE(built.empty()) << "no deliverables listed in " << SUITE_DELIVERABLES_FILE;
  ASSERT_FALSE(helpers.empty()) << "no helpers listed in " << SUITE_HELPERS_FILE;
  for (const auto& entry : catalog()) {
    if (entry.helper) {
      EXPECT_TRUE(helpers.count(entry.program))
          << entry.name << ": its host " << entry.program << " is not a helper program of the build";
      EXPECT_FALSE(built.count(entry.program))
          << entry.name << ": " << entry.program << " is a deliverable, yet the guest marks it a helper";
    } else {
      EXPECT_TRUE(built.count(entry.program))
          << entry.name << ": its program " << entry.program << " is not a deliverable of the build";
    }
    for (const auto& library : entry.needs) {
      EXPECT_TRUE(built.count(library))
          << entry.name << ": it needs " << library << ", which is not a deliverable of the build";
    }
  }
}

// The judge file of a guest: judge.cpp in its folder, guests/NAME/.
std::filesystem::path judgeFileOf(const GuestEntry& entry) {
  return std::filesystem::path(SUITE_GUESTS_DIR) / entry.name / "judge.cpp";
}

TEST(CatalogAndSources, EveryGuestsEntryIsInTheJudgeOfItsFolder) {
  for (const auto& entry : catalog()) {
    const auto file = judgeFileOf(entry);
    std::ifstream in(file);
    ASSERT_TRUE(in) << entry.name << ": there is no " << file;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(".name = \"" + entry.name + "\""), std::string::npos)
        << entry.name << ": its entry is not in " << file;
  }
}

// A folder under guests/ that guests.def does not list is built by no one and judged by no
// one: the guest it holds would drop out of the suite unseen.
TEST(CatalogAndSources, EveryGuestFolderIsAGuestOfTheCatalog) {
  std::set<std::string> folders;
  for (const auto& item : std::filesystem::directory_iterator(SUITE_GUESTS_DIR)) {
    if (item.is_directory()) folders.insert(item.path().filename().string());
  }
  ASSERT_FALSE(folders.empty()) << "no guest folders in " << SUITE_GUESTS_DIR;
  for (const auto& folder : folders) {
    EXPECT_NE(findGuest(folder), nullptr)
        << "guests/" << folder << " is a guest no entry of the catalog names: list it in guests/guests.def";
  }
}

TEST(CatalogAndStates, EveryStateAGuestListsIsOneACheckpointCanBeAimedAt) {
  const auto& known = checkpointStates();
  for (const auto& entry : catalog()) {
    std::set<std::string> seen;
    for (const auto& state : entry.states) {
      EXPECT_NE(std::find(known.begin(), known.end(), state), known.end())
          << entry.name << " lists the state " << state << ", which no checkpoint can be aimed at";
      EXPECT_TRUE(seen.insert(state).second) << entry.name << " lists the state " << state << " twice";
    }
  }
}

}  // namespace
