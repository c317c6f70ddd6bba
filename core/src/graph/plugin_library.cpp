#include "graph/plugin_library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

namespace korva::plugin_library {
namespace {

constexpr std::string_view kNoLoaderText = "dlopen failed, but system did not report the error";

std::string loader_text() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(kNoLoaderText);
}

bool is_identifier(std::string_view name) noexcept {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// The readable segments of one loaded object, in process addresses. Every table the dynamic
// section points at is checked against them before it is read, so a library with a damaged
// dynamic section is refused instead of sending us into unmapped memory.
class LoadedObject {
 public:
  static std::optional<LoadedObject> find(const link_map& map) {
    LoadedObject object;
    object.base_ = map.l_addr;
    object.dynamic_ = reinterpret_cast<std::uintptr_t>(map.l_ld);
    dl_iterate_phdr(&LoadedObject::visit, &object);
    if (!object.found_) return std::nullopt;
    return object;
  }

  bool contains(std::uintptr_t address, std::size_t length) const noexcept {
    for (const auto& [start, end] : segments_) {
      if (address >= start && address <= end && length <= end - address) return true;
    }
    return false;
  }

  // A d_ptr of the dynamic section as a process address. Whether the loader has already
  // added the load bias differs between C libraries and architectures (glibc rewrites a
  // writable dynamic section in place, others leave it as linked), so the value is taken as
  // it stands when it lies inside the object and biased otherwise. The two readings cannot
  // both fall inside the object unless the bias is smaller than the object itself, which
  // only happens for a bias of 0, where they agree.
  std::optional<std::uintptr_t> locate(ElfW(Addr) value, std::size_t length) const noexcept {
    if (contains(value, length)) return value;
    // Unsigned wrap-around is the bias of an object linked above its load address.
    const std::uintptr_t biased = value + base_;
    if (contains(biased, length)) return biased;
    return std::nullopt;
  }

  std::uintptr_t dynamic() const noexcept { return dynamic_; }

 private:
  static int visit(dl_phdr_info* info, std::size_t, void* data) {
    auto* self = static_cast<LoadedObject*>(data);
    if (info->dlpi_addr != self->base_) return 0;
    bool ours = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type == PT_DYNAMIC && info->dlpi_addr + ph.p_vaddr == self->dynamic_) ours = true;
    }
    if (!ours) return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0 || ph.p_memsz == 0) continue;
      const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      self->segments_.emplace_back(start, start + ph.p_memsz);
    }
    self->found_ = true;
    return 1;
  }

  std::uintptr_t base_ = 0;
  std::uintptr_t dynamic_ = 0;
  bool found_ = false;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments_;
};

template <class T>
T read_at(std::uintptr_t address) noexcept {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

struct DynamicTables {
  std::optional<ElfW(Addr)> symtab, strtab, hash, gnu_hash, versym;
  std::uint64_t strsz = 0;
  std::uint64_t syment = sizeof(ElfW(Sym));
};

std::expected<DynamicTables, std::string> read_dynamic(const LoadedObject& object) {
  DynamicTables t;
  for (std::uintptr_t at = object.dynamic();; at += sizeof(ElfW(Dyn))) {
    if (!object.contains(at, sizeof(ElfW(Dyn)))) return std::unexpected("dynamic section is cut");
    const auto dyn = read_at<ElfW(Dyn)>(at);
    if (dyn.d_tag == DT_NULL) break;
    switch (dyn.d_tag) {
      case DT_SYMTAB:
        t.symtab = dyn.d_un.d_ptr;
        break;
      case DT_STRTAB:
        t.strtab = dyn.d_un.d_ptr;
        break;
      case DT_STRSZ:
        t.strsz = dyn.d_un.d_val;
        break;
      case DT_SYMENT:
        t.syment = dyn.d_un.d_val;
        break;
      case DT_HASH:
        t.hash = dyn.d_un.d_ptr;
        break;
      case DT_GNU_HASH:
        t.gnu_hash = dyn.d_un.d_ptr;
        break;
      case DT_VERSYM:
        t.versym = dyn.d_un.d_ptr;
        break;
      default:
        break;
    }
  }
  if (!t.symtab || !t.strtab) return std::unexpected("no dynamic symbol table");
  if (t.syment < sizeof(ElfW(Sym))) return std::unexpected("bad symbol entry size");
  return t;
}

// Number of entries of the dynamic symbol table. The table carries no size of its own; the
// hash tables bound it. A GNU hash table lists only the defined symbols from `symoffset` on,
// so the count is one past the end of the chain of the highest non-empty bucket.
std::expected<std::uint64_t, std::string> symbol_count(const LoadedObject& object,
                                                       const DynamicTables& t) {
  if (t.gnu_hash) {
    const auto header = object.locate(*t.gnu_hash, 16);
    if (!header) return std::unexpected("GNU hash table outside the object");
    const auto nbuckets = read_at<std::uint32_t>(*header);
    const auto symoffset = read_at<std::uint32_t>(*header + 4);
    const auto bloom_size = read_at<std::uint32_t>(*header + 8);
    const std::uint64_t buckets_at = *header + 16 + std::uint64_t{bloom_size} * sizeof(ElfW(Addr));
    if (!object.contains(buckets_at, std::uint64_t{nbuckets} * 4)) {
      return std::unexpected("GNU hash buckets outside the object");
    }
    std::uint32_t last = 0;
    for (std::uint32_t b = 0; b < nbuckets; ++b) {
      last = std::max(last, read_at<std::uint32_t>(buckets_at + std::uint64_t{b} * 4));
    }
    if (last < symoffset) return std::uint64_t{symoffset};
    const std::uint64_t chain_at = buckets_at + std::uint64_t{nbuckets} * 4;
    for (std::uint64_t i = last;; ++i) {
      const std::uint64_t entry = chain_at + (i - symoffset) * 4;
      if (!object.contains(entry, 4)) return std::unexpected("GNU hash chain outside the object");
      if ((read_at<std::uint32_t>(entry) & 1u) != 0) return i + 1;
    }
  }
  if (t.hash) {
    const auto header = object.locate(*t.hash, 8);
    if (!header) return std::unexpected("hash table outside the object");
    return std::uint64_t{read_at<std::uint32_t>(*header + 4)};  // nchain
  }
  return std::unexpected("no symbol hash table");
}

std::expected<std::vector<Export>, std::string> read_node_functions(void* handle,
                                                                    const LoadedObject& object) {
  const auto tables = read_dynamic(object);
  if (!tables) return std::unexpected(tables.error());
  const DynamicTables& t = *tables;
  const auto count = symbol_count(object, t);
  if (!count) return std::unexpected(count.error());

  const auto strtab = object.locate(*t.strtab, t.strsz);
  if (!strtab) return std::unexpected("string table outside the object");
  const std::uint64_t symtab_bytes = *count * t.syment;
  if (*count != 0 && symtab_bytes / *count != t.syment) {
    return std::unexpected("symbol table size overflows");
  }
  const auto symtab = object.locate(*t.symtab, symtab_bytes);
  if (!symtab) return std::unexpected("symbol table outside the object");
  std::optional<std::uintptr_t> versym;
  if (t.versym) {
    versym = object.locate(*t.versym, *count * sizeof(ElfW(Versym)));
    if (!versym) return std::unexpected("symbol version table outside the object");
  }
  const std::string_view strings(reinterpret_cast<const char*>(*strtab), t.strsz);

  std::vector<Export> exports;
  for (std::uint64_t i = 1; i < *count; ++i) {  // entry 0 is the reserved null symbol
    const auto sym = read_at<ElfW(Sym)>(*symtab + i * t.syment);
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    const unsigned bind = ELF64_ST_BIND(sym.st_info);
    const unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
    if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
    if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
    if (sym.st_shndx == SHN_UNDEF) continue;
    if (versym) {
      // A hidden (non-default) version cannot be reached by its plain name, and index 0 is
      // a local symbol.
      const auto version = read_at<ElfW(Versym)>(*versym + i * sizeof(ElfW(Versym)));
      if ((version & 0x8000u) != 0 || version == VER_NDX_LOCAL) continue;
    }
    if (sym.st_name >= strings.size())
      return std::unexpected("symbol name outside the string table");
    const std::string_view rest = strings.substr(sym.st_name);
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return std::unexpected("symbol name is not terminated");
    const std::string_view name = rest.substr(0, end);
    if (!is_node_function_name(name)) continue;

    // The loader's own binding of the name: the default version, and the chosen
    // implementation of an indirect function.
    std::string owned(name);
    dlerror();
    void* address = dlsym(handle, owned.c_str());
    if (address == nullptr) {
      const char* text = dlerror();
      return std::unexpected(text != nullptr ? std::string(text)
                                             : fmt::format("symbol '{}' has no address", name));
    }
    exports.push_back(Export{std::move(owned), reinterpret_cast<KorvaNodeFn>(address)});
  }
  std::sort(exports.begin(), exports.end(),
            [](const Export& a, const Export& b) { return a.name < b.name; });
  exports.erase(std::unique(exports.begin(), exports.end(),
                            [](const Export& a, const Export& b) { return a.name == b.name; }),
                exports.end());
  return exports;
}

}  // namespace

bool is_node_function_name(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 2> kInterfaceWords = {"korva_python_bridge_abi",
                                                                      "korva_abi_version"};
  if (!is_identifier(name) || name.front() == '_' || name.starts_with("PyInit_")) return false;
  return std::find(kInterfaceWords.begin(), kInterfaceWords.end(), name) == kInterfaceWords.end();
}

std::expected<PluginLibrary, LibraryError> open(std::string_view path) {
  if (path.empty()) return std::unexpected(LibraryError{"empty plug-in library path"});
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(LibraryError{"plug-in library path contains a NUL byte"});
  }
  const std::string requested(path);
  dlerror();
  void* handle = dlopen(requested.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(LibraryError{loader_text()});

  // From here on a failure closes the handle again: nothing of the library has been handed
  // out yet.
  auto refuse = [&](std::string text) {
    dlclose(handle);
    return std::unexpected(LibraryError{std::move(text)});
  };
  link_map* map = nullptr;
  dlerror();
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return refuse(loader_text());
  const std::string loaded_path = map->l_name != nullptr ? map->l_name : "";
  const auto object = LoadedObject::find(*map);
  if (!object) {
    return refuse(fmt::format("{}: program headers of the loaded object not found", loaded_path));
  }
  auto exports = read_node_functions(handle, *object);
  if (!exports) return refuse(fmt::format("{}: {}", loaded_path, exports.error()));

  PluginLibrary library;
  library.requested_path_ = requested;
  library.loaded_path_ = loaded_path;
  library.node_functions_ = std::move(*exports);
  return library;
}

}  // namespace korva::plugin_library
