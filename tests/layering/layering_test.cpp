// Reads every #include of the source tree against the layer table of docs/architecture.md and
// fails on an include that runs up or sideways, or on a source file that lies in no layer.
// Headers are read whether or not anything compiles them, so a header-only module is held to
// the same rule as one with a .cpp. It also reads every namespace that core's and the
// bridge's production files open against the namespace rule of the same document. The
// fixture under tests/layering/fixture is a small tree with exactly one upward include and
// one namespace of another layer: checking it must report those two and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = KORVA_SOURCE_DIR;

// One row of the layer table.
struct Layer {
  std::string name;
  std::string folder;  // relative to the tree's root, '/'-separated
  std::set<std::string> may_include;
  std::set<std::string> tests_may_include;
};

// Folders whose files are checked, and the include directories an include is looked up in.
const std::vector<std::string> kCheckedRoots = {"core/src", "python_bridge", "types"};
const std::vector<std::string> kIncludeRoots = {"core/src", "types/include", "python_bridge/src"};

std::string trim(std::string text) {
  const auto not_space = [](unsigned char c) { return c != ' ' && c != '\t'; };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

std::string strip_backticks(std::string text) {
  std::erase(text, '`');
  return trim(text);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// "`types`, `support`" -> {types, support}; "-" -> {}.
std::set<std::string> layer_list(const std::string& cell) {
  std::set<std::string> names;
  for (const std::string& part : split(cell, ',')) {
    std::string name = strip_backticks(part);
    if (!name.empty() && name != "-") names.insert(name);
  }
  return names;
}

// The rows of the table whose header row starts with "| Layer | Folder |".
std::vector<Layer> read_layers(const fs::path& doc) {
  std::ifstream in(doc);
  std::vector<Layer> layers;
  std::vector<std::string> header;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '|') {
      if (!layers.empty()) break;  // the table ended
      header.clear();
      continue;
    }
    std::vector<std::string> cells = split(line.substr(1), '|');
    if (!cells.empty() && trim(cells.back()).empty()) cells.pop_back();
    for (std::string& cell : cells) cell = trim(cell);
    if (header.empty()) {
      if (cells.size() >= 2 && cells[0] == "Layer" && cells[1] == "Folder") header = cells;
      continue;
    }
    if (cells.empty() || cells[0].starts_with("---")) continue;
    const auto column = [&](const std::string& title) -> std::string {
      const auto at = std::find(header.begin(), header.end(), title);
      if (at == header.end()) return {};
      const auto index = static_cast<std::size_t>(at - header.begin());
      return index < cells.size() ? cells[index] : std::string{};
    };
    layers.push_back({strip_backticks(column("Layer")), strip_backticks(column("Folder")),
                      layer_list(column("May include")),
                      layer_list(column("Its tests may also include"))});
  }
  return layers;
}

bool is_source(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".c";
}

// Tests and the helpers only tests include.
bool is_test_file(const std::string& relative) {
  const std::string name = fs::path(relative).filename().string();
  return name.ends_with("_test.cpp") || name.find("test_util") != std::string::npos ||
         relative.find("/testing/") != std::string::npos;
}

// The layer whose folder is the longest prefix of `relative`.
const Layer* layer_of(const std::vector<Layer>& layers, const std::string& relative) {
  const Layer* best = nullptr;
  for (const Layer& layer : layers) {
    if (relative.starts_with(layer.folder + "/") &&
        (best == nullptr || layer.folder.size() > best->folder.size())) {
      best = &layer;
    }
  }
  return best;
}

std::string relative_to(const fs::path& root, const fs::path& path) {
  return fs::relative(fs::weakly_canonical(path), fs::weakly_canonical(root)).generic_string();
}

// The file an include names, relative to `root`; none for an include outside the tree.
std::optional<std::string> resolve(const fs::path& root, const fs::path& includer,
                                   const std::string& target, bool quoted) {
  std::vector<fs::path> candidates;
  if (quoted) candidates.push_back(includer.parent_path() / target);
  for (const std::string& dir : kIncludeRoots) candidates.push_back(root / dir / target);
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate)) return relative_to(root, candidate);
  }
  return std::nullopt;
}

// Every source file below the given folders of `root`.
std::vector<fs::path> sources_under(const fs::path& root, const std::vector<std::string>& dirs) {
  std::vector<fs::path> files;
  for (const std::string& dir : dirs) {
    if (!fs::is_directory(root / dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
    }
  }
  return files;
}

// The lines of `path` that `pattern` matches: line number and capture groups.
struct LineMatch {
  int line;
  std::vector<std::string> groups;  // groups[0] is the first capture group
};

std::vector<LineMatch> matching_lines(const fs::path& path, const std::regex& pattern) {
  std::vector<LineMatch> matches;
  std::ifstream in(path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::smatch match;
    if (!std::regex_search(line, match, pattern)) continue;
    LineMatch found{number, {}};
    for (std::size_t i = 1; i < match.size(); ++i) found.groups.push_back(match[i].str());
    matches.push_back(std::move(found));
  }
  return matches;
}

// "file:line: what" for every include of the tree that the table does not admit, and for
// every source file that lies in no layer; sorted.
std::vector<std::string> check_tree(const fs::path& root, const std::vector<Layer>& layers) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<std::string> faults;
  for (const fs::path& path : sources_under(root, kCheckedRoots)) {
    const std::string file = relative_to(root, path);
    const Layer* own = layer_of(layers, file);
    if (own == nullptr) {
      faults.push_back(file + ": lies in no layer");
      continue;
    }
    const bool test = is_test_file(file);
    for (const LineMatch& include : matching_lines(path, kInclude)) {
      const std::string& target = include.groups[1];
      const std::string at = file + ":" + std::to_string(include.line) + ": ";
      const auto resolved = resolve(root, path, target, include.groups[0] == "\"");
      if (!resolved) continue;
      const Layer* other = layer_of(layers, *resolved);
      if (other == nullptr) {
        faults.push_back(at + "includes " + target + ", which lies in no layer");
      } else if (other != own && !own->may_include.contains(other->name) &&
                 !(test && own->tests_may_include.contains(other->name))) {
        faults.push_back(at + "layer " + own->name + " includes " + target + " of layer " +
                         other->name);
      }
    }
  }
  std::sort(faults.begin(), faults.end());
  return faults;
}

// The files whose names live in `korva` itself besides the value model (docs/architecture.md).
const std::set<std::string> kRootNamespaceModules = {"core/src/support/fatal",
                                                     "core/src/support/os_error"};

// "file:line: what" for every top-level namespace of a production file under core/src or
// python_bridge/src that is neither korva::<module> (the file's stem) nor korva::<folder> (a
// folder on its path); sorted. The value model (types/) is the root vocabulary and keeps its
// own names.
std::vector<std::string> check_namespaces(const fs::path& root) {
  static const std::regex kNamespace(R"(^namespace (korva(?:::[A-Za-z_0-9]+)*)\s*\{)");
  std::vector<std::string> faults;
  for (const fs::path& path : sources_under(root, {"core/src", "python_bridge/src"})) {
    const std::string file = relative_to(root, path);
    if (is_test_file(file)) continue;
    // The stem, and the folders on the path: "scheduler", "custom_scheduler",
    // "python_bridge"; "core" and "src" name no module.
    std::set<std::string> allowed = {path.stem().string()};
    for (const auto& part : fs::path(file).parent_path()) {
      if (part != "core" && part != "src") allowed.insert(part.string());
    }
    const std::string module = (fs::path(file).parent_path() / path.stem()).string();
    for (const LineMatch& opened : matching_lines(path, kNamespace)) {
      const std::string& name = opened.groups[0];
      const bool admitted = name == "korva" ? kRootNamespaceModules.contains(module)
                                            : allowed.contains(split(name.substr(7), ':').front());
      if (!admitted) {
        faults.push_back(file + ":" + std::to_string(opened.line) + ": namespace " + name +
                         " is neither its module's nor its folder's");
      }
    }
  }
  std::sort(faults.begin(), faults.end());
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

const std::vector<Layer>& table() {
  static const std::vector<Layer> layers = read_layers(kSource / "docs/architecture.md");
  return layers;
}

TEST(Layering, TableNamesEveryLayerWithKnownLowerLayers) {
  const std::vector<Layer>& layers = table();
  ASSERT_FALSE(layers.empty()) << "no layer table in docs/architecture.md";
  std::set<std::string> names;
  for (const Layer& layer : layers) {
    EXPECT_TRUE(names.insert(layer.name).second) << "layer listed twice: " << layer.name;
    EXPECT_TRUE(fs::is_directory(kSource / layer.folder)) << layer.folder;
  }
  // A layer may include only layers the table defines above its own row, so the table reads
  // bottom-up and cannot hold a cycle. Nothing includes a test, so a layer's tests may name
  // any other layer.
  std::set<std::string> below;
  for (const Layer& layer : layers) {
    for (const std::string& name : layer.may_include) {
      EXPECT_TRUE(below.contains(name))
          << layer.name << " may include " << name << ", which is not a layer below it";
    }
    for (const std::string& name : layer.tests_may_include) {
      EXPECT_TRUE(names.contains(name) && name != layer.name)
          << layer.name << "'s tests may include " << name << ", which is no other layer";
    }
    below.insert(layer.name);
  }
  // Every folder directly under core/src is a layer.
  for (const auto& entry : fs::directory_iterator(kSource / "core/src")) {
    if (!entry.is_directory()) continue;
    const std::string folder = "core/src/" + entry.path().filename().string();
    EXPECT_TRUE(std::any_of(layers.begin(), layers.end(),
                            [&](const Layer& layer) { return layer.folder == folder; }))
        << folder << " is in no layer";
  }
}

TEST(Layering, TreeIncludesOnlyDownward) {
  ASSERT_FALSE(table().empty());
  const std::vector<std::string> faults = check_tree(kSource, table());
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(Layering, NamespacesFollowTheModulePath) {
  const std::vector<std::string> faults = check_namespaces(kSource);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The fixture is checked against the real table, so it fails for the reason the tree would.
TEST(Layering, FixtureWithOneUpwardIncludeFails) {
  ASSERT_FALSE(table().empty());
  const std::vector<std::string> faults = check_tree(kSource / "tests/layering/fixture", table());
  const std::vector<std::string> expected = {
      "core/src/graph/compiled_view.hpp:9: layer graph includes runtime/run_state.hpp of layer "
      "runtime",
  };
  EXPECT_EQ(faults, expected) << joined(faults);
}

TEST(Layering, FixtureWithANamespaceOfAnotherLayerFails) {
  const std::vector<std::string> faults = check_namespaces(kSource / "tests/layering/fixture");
  const std::vector<std::string> expected = {
      "core/src/graph/compiled_view.hpp:11: namespace korva::runtime::compiled_view is neither "
      "its module's nor its folder's",
  };
  EXPECT_EQ(faults, expected) << joined(faults);
}

}  // namespace
