// Fuzz target of the graph description reader. Besides the sanitizers, it checks what must
// hold for any input: a text the reader accepts is well-formed JSON, a text that is not
// well-formed JSON is refused, and every fault names a place inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "graph/json_structs.hpp"
#include "korva/types/json.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "graph_read_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = korva::json_structs::read_graph_file(text);

  korva::json::Parser syntax(text);
  auto well_formed = syntax.skip_value();
  if (well_formed) well_formed = syntax.finish();

  if (file) {
    if (!well_formed) broken("accepted a text that is not JSON", well_formed.error().message);
    return 0;
  }
  const korva::json::Error& error = file.error();
  if (error.message.empty()) broken("fault without a message", error.display());
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  if (error.line < 1 || error.line > lines)
    broken("fault on a line outside the text", error.display());
  if (error.column > size + 1) broken("fault in a column outside the text", error.display());
  if (error.debug().empty()) broken("empty debug form", error.display());
  return 0;
}
