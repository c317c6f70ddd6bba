#include "graph/plugin_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "korva/types/cm_types.hpp"

namespace korva::plugin_library {
namespace {

const std::string kDravlib = KORVA_DRAVLIB_PATH;
const std::string kFixture = KORVA_PLUGIN_FIXTURE_PATH;
const std::string kUnresolved = KORVA_PLUGIN_UNRESOLVED_FIXTURE_PATH;

std::vector<std::string> names_of(const PluginLibrary& library) {
  std::vector<std::string> names;
  for (const Export& e : library.node_functions()) names.push_back(e.name);
  return names;
}

const Export* find(const PluginLibrary& library, std::string_view name) {
  for (const Export& e : library.node_functions()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A fresh directory below the test temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "korva_plugin_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for one scope.
class WorkingDir {
 public:
  explicit WorkingDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

struct NameCase {
  std::string_view name;
  bool node_function;
};

TEST(PluginLibraryNames, OnlyPlainCNamesOutsideTheReservedOnes) {
  const NameCase cases[] = {
      {"identity", true},
      {"sum_i64", true},
      {"A9", true},
      {"noop", true},
      {"PyInitx", true},  // the reserved prefix is "PyInit_"
      {"korva_abi_version2", true},
      {"my_korva_python_bridge_abi", true},
      {"", false},
      {"_init", false},
      {"_fini", false},
      {"_ZN5korva8func_reg4noopEPK10KorvaValuem", false},
      {"__cxa_finalize", false},
      {"PyInit_korva_python_bridge", false},
      {"PyInit_", false},
      {"korva_python_bridge_abi", false},
      {"korva_abi_version", false},
      {"korva_abi_version\n", false},
      {"9lives", false},
      {"fixture.node", false},
      {"fixture$node", false},
      {"with space", false},
      {"na\xc3\xafve", false},
      {std::string_view("noop\0x", 6), false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(is_node_function_name(c.name), c.node_function) << '"' << c.name << '"';
  }
}

TEST(PluginLibraryOpen, EntersExactlyTheExportedDefinedFunctionsWithPlainNames) {
  auto library = open(kFixture);
  ASSERT_TRUE(library) << library.error().text;
  EXPECT_EQ(library->requested_path(), kFixture);
  EXPECT_EQ(library->loaded_path(), kFixture);
  // Left out: data, hidden and undefined symbols (getpid), reserved and mangled names, the
  // bridge's interface words, non-identifiers, and a name that only an old version carries.
  EXPECT_EQ(names_of(*library), (std::vector<std::string>{
                                    "fixture_arity", "fixture_ifunc", "fixture_pid",
                                    "fixture_seven", "fixture_versioned", "fixture_weak", "noop"}));
}

TEST(PluginLibraryOpen, EachNameIsBoundAsTheLoaderBindsIt) {
  auto library = open(kFixture);
  ASSERT_TRUE(library) << library.error().text;
  struct Call {
    std::string_view name;
    std::int64_t result;
  };
  const Call calls[] = {
      {"fixture_seven", 7},
      {"fixture_weak", 3},
      {"fixture_ifunc", 11},     // the resolver's choice, not the resolver
      {"fixture_versioned", 2},  // the default version
      {"noop", -1},              // the library's own; the registry keeps the built-in
  };
  for (const Call& c : calls) {
    const Export* e = find(*library, c.name);
    ASSERT_NE(e, nullptr) << c.name;
    CmTypes result = CmTypes::adopt(e->function(nullptr, 0));
    EXPECT_EQ(result.as_i64(), c.result) << c.name;
  }
  const CmTypes args[3];
  const Export* arity = find(*library, "fixture_arity");
  ASSERT_NE(arity, nullptr);
  EXPECT_EQ(CmTypes::adopt(arity->function(CmTypes::as_raw(args), 3)).as_u64(), 3u);
}

TEST(PluginLibraryOpen, ExampleLibraryExportsOnlyItsNodeFunctions) {
  auto library = open(kDravlib);
  ASSERT_TRUE(library) << library.error().text;
  EXPECT_EQ(names_of(*library),
            (std::vector<std::string>{"count_call", "extract", "extract_i64", "extract_u32", "id",
                                      "id_i32", "id_u128", "id_u16", "identity", "index",
                                      "index_i64", "index_u16", "index_usize", "read_count",
                                      "reset_counts", "sink", "sum"}));
}

TEST(PluginLibraryOpen, ReadsTheObjectTheLoaderMappedNotThePathText) {
  // Once the fixture is loaded, the loader answers its bare soname with that object. A decoy
  // of the same name in the working directory must not be what gets read.
  ASSERT_TRUE(open(kFixture));
  TempDir dir;
  const std::string bare = std::filesystem::path(kFixture).filename();
  std::filesystem::copy_file(kDravlib, dir.path() / bare);
  WorkingDir cwd(dir.path());

  auto library = open(bare);
  ASSERT_TRUE(library) << library.error().text;
  EXPECT_EQ(library->requested_path(), bare);
  EXPECT_EQ(library->loaded_path(), kFixture);
  EXPECT_NE(find(*library, "fixture_seven"), nullptr);
  EXPECT_EQ(find(*library, "identity"), nullptr);
}

TEST(PluginLibraryOpen, OpeningTwiceGivesTheSameFunctions) {
  auto first = open(kDravlib);
  auto second = open(kDravlib);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->node_functions().size(), second->node_functions().size());
  for (std::size_t i = 0; i < first->node_functions().size(); ++i) {
    EXPECT_EQ(first->node_functions()[i].function, second->node_functions()[i].function);
  }
}

TEST(PluginLibraryOpen, RefusesWhatCannotBeLoadedWithTheLoaderText) {
  TempDir dir;
  const std::string directory = dir.path();
  const std::string not_elf = std::string(KORVA_SOURCE_DIR) + "/core/src/graph/plugin_library.hpp";
  const std::string missing = directory + "/libmissing.so";
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {missing, missing + ": cannot open shared object file: No such file or directory"},
      {directory, directory + ": cannot read file data: Is a directory"},
      {not_elf, not_elf + ": invalid ELF header"},
      // Immediate binding: an unresolved function refuses the library now, not at its call.
      {kUnresolved, kUnresolved + ": undefined symbol: korva_fixture_missing_symbol"},
      // The loader would take "" as the executable itself.
      {"", "empty plug-in library path"},
      // The loader would open the part before the NUL.
      {kDravlib + std::string(1, '\0') + "x", "plug-in library path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto library = open(c.path);
    ASSERT_FALSE(library) << c.path;
    EXPECT_EQ(library.error().text, c.text);
  }
}

}  // namespace
}  // namespace korva::plugin_library
